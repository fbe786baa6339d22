# The mail connector reads and builds messages with GMime. Its compile flags go to the mail
# sources only, so adding it does not change how the rest of the library is compiled.
pkg_check_modules(GMIME REQUIRED gmime-3.0)
file(GLOB OVRA_MAIL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/tools/connectors/kavrin_mail/*.cpp)
set_source_files_properties(${OVRA_MAIL_SOURCES} TARGET_DIRECTORY ovra_lib PROPERTIES COMPILE_OPTIONS "${GMIME_CFLAGS}")
target_link_libraries(ovra_lib PUBLIC ${GMIME_LINK_LIBRARIES})

# A search of a large mailbox against a small one (cmake --build build --target
# ovra-bench-mail-search), built on demand only. It runs the tests' scripted IMAP server, so it
# shares their peers header and GoogleTest.
find_package(GTest)
if(GTest_FOUND)
  add_executable(ovra-bench-mail-search EXCLUDE_FROM_ALL bench/mail_search.cpp)
  target_include_directories(ovra-bench-mail-search PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(ovra-bench-mail-search PRIVATE ovra_lib GTest::gtest)
  target_compile_definitions(ovra-bench-mail-search PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
