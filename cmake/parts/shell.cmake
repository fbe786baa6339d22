# The end-to-end test stub page, compiled in as a string (served only in end-to-end test mode).
set(OVRA_E2E_STUB_SOURCE ${CMAKE_SOURCE_DIR}/tests/e2e/pages/e2e_testing_stub.html)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_E2E_STUB_SOURCE})
file(READ ${OVRA_E2E_STUB_SOURCE} OVRA_E2E_STUB_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/main_window/e2e_stub_page.inc
     CONTENT "R\"ovra_e2e_stub(@OVRA_E2E_STUB_TEXT@)ovra_e2e_stub\"\n" @ONLY)

# A second build of the app for the loopback stand-in of the hosted web app: the same program
# with another service-origin object, which also accepts the stand-in's test certificate. The
# product never links it.
if(OVRA_BUILD_TESTS)
  # The tests hand the app the stand-in's origin, on ports the system picked; this one is only
  # what the test build loads when none is handed.
  set(OVRA_E2E_STANDIN_URL "https://127.0.0.1:47443" CACHE STRING "Origin of the hosted web app's loopback stand-in")
  # It alone carries the session-bus test control of the e2e tests.
  add_executable(ovra-desktop-e2e src/main.cpp tests/e2e/standin/service_origin.cpp src/shell/gtk/test_control.cpp)
  target_compile_definitions(ovra-desktop-e2e PRIVATE OVRA_E2E_PROGRAM
    OVRA_URL="${OVRA_E2E_STANDIN_URL}" OVRA_PRODUCTION_DOMAIN="${OVRA_PRODUCTION_DOMAIN}"
    OVRA_DEVELOPMENT_DOMAIN="${OVRA_DEVELOPMENT_DOMAIN}" OVRA_STAGING_DOMAIN="${OVRA_STAGING_DOMAIN}"
    OVRA_MAKER_DOMAIN="${OVRA_MAKER_DOMAIN}")
  target_link_libraries(ovra-desktop-e2e PRIVATE ovra_lib ${OVRA_GTK_TARGET})
  # The test layers are defined after the parts; wire the e2e tests to this program then.
  function(ovra_shell_wire_e2e_tests)
    if(TARGET ovra_e2e_tests)
      add_dependencies(ovra_e2e_tests ovra-desktop-e2e)
      target_compile_definitions(ovra_e2e_tests PRIVATE
        OVRA_DESKTOP_E2E_EXE="$<TARGET_FILE:ovra-desktop-e2e>")
    endif()
  endfunction()
  cmake_language(DEFER CALL ovra_shell_wire_e2e_tests)
endif()

# The test control is no part of the shell library: only the e2e program above compiles it.
if(TARGET ovra_gtk)
  get_target_property(OVRA_GTK_ALL_SOURCES ovra_gtk SOURCES)
  list(FILTER OVRA_GTK_ALL_SOURCES EXCLUDE REGEX "/src/shell/gtk/test_control\\.cpp$")
  set_target_properties(ovra_gtk PROPERTIES SOURCES "${OVRA_GTK_ALL_SOURCES}")
endif()

# The start-up code (setup step, application role) drives the GTK application, so it lives in
# a library of its own that only the programs link. In ovra_lib, test programs could pull it in
# through a shared template instance and then miss the GTK half.
get_target_property(OVRA_LIB_ALL_SOURCES ovra_lib SOURCES)
set(OVRA_STARTUP_SOURCES ${OVRA_LIB_ALL_SOURCES})
list(FILTER OVRA_STARTUP_SOURCES INCLUDE REGEX "/src/app/startup/[^/]*\\.cpp$")
list(FILTER OVRA_LIB_ALL_SOURCES EXCLUDE REGEX "/src/app/startup/[^/]*\\.cpp$")
set_target_properties(ovra_lib PROPERTIES SOURCES "${OVRA_LIB_ALL_SOURCES}")
add_library(ovra_startup STATIC ${OVRA_STARTUP_SOURCES})
target_link_libraries(ovra_startup PUBLIC ovra_lib ${OVRA_GTK_TARGET})
target_link_libraries(ovra-desktop PRIVATE ovra_startup)
if(TARGET ovra-desktop-e2e)
  target_link_libraries(ovra-desktop-e2e PRIVATE ovra_startup)
endif()
