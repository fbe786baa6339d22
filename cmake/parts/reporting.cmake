# The crash-report service's public key for this application (32 lower-case hex digits). Empty
# by default: a build without it sends no reports at all.
set(OVRA_REPORT_KEY "" CACHE STRING "Public key of the crash-report service")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/reporting/start_reporting.cpp PROPERTIES COMPILE_DEFINITIONS
  "OVRA_REPORT_KEY=\"${OVRA_REPORT_KEY}\"")

# A test program that sets reporting up as the app does, then crashes or raises reports.
if(OVRA_BUILD_TESTS)
  add_executable(ovra-report-probe tests/integration/reporting/report_probe.cpp)
  target_link_libraries(ovra-report-probe PRIVATE ovra_lib)
  function(ovra_reporting_wire_tests)
    if(TARGET ovra_integration_tests)
      add_dependencies(ovra_integration_tests ovra-report-probe)
      target_compile_definitions(ovra_integration_tests PRIVATE OVRA_REPORT_PROBE_EXE="$<TARGET_FILE:ovra-report-probe>")
    endif()
  endfunction()
  cmake_language(DEFER CALL ovra_reporting_wire_tests)
endif()
