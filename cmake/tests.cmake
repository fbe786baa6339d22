find_package(GTest REQUIRED)
include(GoogleTest)

# One executable per layer keeps the link count low on a 2-core CI machine.
function(ovra_test_layer name label pattern)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${pattern})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             OVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/pch.hpp)
  set(shared)
  if(label STREQUAL "e2e")
    # The apps under test share one virtual display and its keyboard focus: one at a time, so
    # none takes another's focus or starves it under a parallel run.
    set(shared RESOURCE_LOCK shared_display)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} ${shared} DISCOVERY_TIMEOUT 60 TIMEOUT 300)
endfunction()

# The runtime's own tests also build alone, for the ThreadSanitizer preset.
ovra_test_layer(ovra_runtime_tests runtime "tests/unit/runtime/*_test.cpp" ovra_base)
# Connecting races a cancel from another thread against the attempt and its busy permit; the
# ThreadSanitizer preset runs those tests too, built from the registry's sources alone because
# the whole app under the sanitizer is slow to build.
if(OVRA_SANITIZE STREQUAL "thread")
  add_executable(ovra_tsan_connect_tests tests/unit/tools/connect_test.cpp
    src/tools/registry/connect.cpp src/tools/registry/connector.cpp src/tools/registry/connector_state.cpp
    src/tools/registry/fingerprint.cpp src/tools/registry/registry_host.cpp src/tools/registry/tool_registry.cpp
    src/tools/exposure/exposure.cpp src/tools/sanitize/hidden_chars.cpp src/tools/result_store/result_store.cpp
    src/tools/error/tool_error.cpp src/core/paths.cpp src/core/app_info.cpp
    src/reporting/failure_report.cpp src/reporting/report_client.cpp src/reporting/report_address.cpp
    src/reporting/report_http.cpp src/http/http_client.cpp src/http/sse.cpp)
  target_link_libraries(ovra_tsan_connect_tests PRIVATE ovra_base PkgConfig::GLIB CURL::libcurl GTest::gtest GTest::gmock
                                                        GTest::gtest_main)
  target_include_directories(ovra_tsan_connect_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(ovra_tsan_connect_tests PROPERTIES LABELS runtime DISCOVERY_TIMEOUT 60 TIMEOUT 300)
  # The HTTP client's transfer loop against the tasks that wait for it (hand-over, pauses, cuts),
  # and closing a streamable HTTP transport while a request's task is inside its callback.
  add_executable(ovra_tsan_http_tests tests/integration/http/http_client_test.cpp tests/integration/mcp/http_transport_test.cpp
    src/tools/connectors/mcp/client/http_transport.cpp src/tools/connectors/mcp/client/transport.cpp
    src/http/http_client.cpp src/http/sse.cpp)
  target_link_libraries(ovra_tsan_http_tests PRIVATE ovra_base CURL::libcurl GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(ovra_tsan_http_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(ovra_tsan_http_tests PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(ovra_tsan_http_tests PROPERTIES LABELS runtime DISCOVERY_TIMEOUT 60 TIMEOUT 300)
endif()
if(NOT OVRA_RUNTIME_TESTS_ONLY)
  file(GLOB_RECURSE OVRA_UNIT_SOURCES CONFIGURE_DEPENDS tests/unit/*_test.cpp)
  list(FILTER OVRA_UNIT_SOURCES EXCLUDE REGEX "/tests/unit/runtime/")
  if(OVRA_UNIT_SOURCES)
    add_executable(ovra_unit_tests ${OVRA_UNIT_SOURCES})
    target_link_libraries(ovra_unit_tests PRIVATE ovra_lib GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(ovra_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(ovra_unit_tests PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                       OVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_precompile_headers(ovra_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/pch.hpp)
    gtest_discover_tests(ovra_unit_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60 TIMEOUT 300)
  endif()
  ovra_test_layer(ovra_integration_tests integration "tests/integration/*_test.cpp" ovra_lib ${OVRA_GTK_TARGET})
  ovra_test_layer(ovra_e2e_tests e2e "tests/e2e/*_test.cpp" ovra_lib ${OVRA_GTK_TARGET})
  # Every layer's tests find the built programs through these paths.
  foreach(t ovra_unit_tests ovra_integration_tests ovra_e2e_tests)
    if(TARGET ${t})
      add_dependencies(${t} ovra-desktop ovra-tools)
      target_compile_definitions(${t} PRIVATE OVRA_DESKTOP_EXE="$<TARGET_FILE:ovra-desktop>"
                                              OVRA_TOOLS_EXE="$<TARGET_FILE:ovra-tools>")
    endif()
  endforeach()
  include(cmake/mcp_tests.cmake)
endif()
