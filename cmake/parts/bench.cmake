# Benchmarks, run on demand only (scripts/bench.sh). A build with the tests also builds every
# one of them (ovra-benchmarks below), so a change that breaks one shows in the test command;
# nothing there runs them.
add_library(ovra_bench_probe MODULE EXCLUDE_FROM_ALL bench/load_probe.cpp)
target_link_libraries(ovra_bench_probe PRIVATE PkgConfig::GTK ${CMAKE_DL_LIBS})

add_executable(ovra-bench-bare-window EXCLUDE_FROM_ALL bench/bare_window.cpp)
target_link_libraries(ovra-bench-bare-window PRIVATE PkgConfig::GTK)

find_package(GTest)
# The round trips drive the end-to-end program through its test control, which only a build with
# the tests has.
if(GTest_FOUND AND OVRA_BUILD_TESTS)
  add_executable(ovra-bench EXCLUDE_FROM_ALL bench/bench_main.cpp)
  # The end-to-end driver (private bus, test control) is shared with the e2e tests.
  target_include_directories(ovra-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(ovra-bench PRIVATE ovra_lib GTest::gtest)
  target_compile_definitions(ovra-bench PRIVATE
    OVRA_DESKTOP_EXE="$<TARGET_FILE:ovra-desktop>" OVRA_TOOLS_EXE="$<TARGET_FILE:ovra-tools>"
    OVRA_DESKTOP_E2E_EXE="$<TARGET_FILE:ovra-desktop-e2e>"
    OVRA_BENCH_PROBE="$<TARGET_FILE:ovra_bench_probe>" OVRA_BENCH_BARE_WINDOW="$<TARGET_FILE:ovra-bench-bare-window>"
    OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(ovra-bench ovra-desktop ovra-desktop-e2e ovra-tools ovra_bench_probe ovra-bench-bare-window)
endif()

# The mail reader's HTML benchmark (cmake --build build --target ovra-bench-mail); no session needed.
add_executable(ovra-bench-mail EXCLUDE_FROM_ALL bench/mail_html.cpp)
target_link_libraries(ovra-bench-mail PRIVATE ovra_lib)

# ovra-benchmarks builds every benchmark: each target of this project whose name starts with
# "ovra-bench" or "ovra_bench", in any part, so a new benchmark joins by its name alone. Collected
# once every part is read.
function(ovra_bench_collect)
  get_directory_property(targets BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "^ovra[-_]bench")
  set(all)
  if(OVRA_BUILD_TESTS)
    set(all ALL)
  endif()
  add_custom_target(ovra-benchmarks ${all})
  add_dependencies(ovra-benchmarks ${targets})
endfunction()
cmake_language(DEFER CALL ovra_bench_collect)

# New TLS connections against the transfer loop (cmake --build build --target ovra-bench-tls):
# built from the HTTP client's own sources, so a build of another commit's client compares alike.
add_executable(ovra-bench-tls EXCLUDE_FROM_ALL bench/tls_connect.cpp src/http/http_client.cpp src/http/sse.cpp)
target_link_libraries(ovra-bench-tls PRIVATE ovra_base CURL::libcurl)
target_include_directories(ovra-bench-tls PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(ovra-bench-tls PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
