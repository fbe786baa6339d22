# The mail connector reads and builds messages with GMime. Its compile flags go to the mail
# sources only, so adding it does not change how the rest of the library is compiled.
pkg_check_modules(GMIME REQUIRED gmime-3.0)
file(GLOB OVRA_MAIL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/tools/connectors/kavrin_mail/*.cpp)
set_source_files_properties(${OVRA_MAIL_SOURCES} TARGET_DIRECTORY ovra_lib PROPERTIES COMPILE_OPTIONS "${GMIME_CFLAGS}")
target_link_libraries(ovra_lib PUBLIC ${GMIME_LINK_LIBRARIES})
