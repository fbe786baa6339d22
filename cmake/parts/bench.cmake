# Benchmarks, built on demand only (scripts/bench.sh); the test command never builds them.
add_library(ovra_bench_probe MODULE EXCLUDE_FROM_ALL bench/load_probe.cpp)
target_link_libraries(ovra_bench_probe PRIVATE PkgConfig::GTK ${CMAKE_DL_LIBS})

add_executable(ovra-bench-bare-window EXCLUDE_FROM_ALL bench/bare_window.cpp)
target_link_libraries(ovra-bench-bare-window PRIVATE PkgConfig::GTK)

find_package(GTest)
if(GTest_FOUND)
  add_executable(ovra-bench EXCLUDE_FROM_ALL bench/bench_main.cpp)
  # The end-to-end driver (private bus, test control) is shared with the e2e tests.
  target_include_directories(ovra-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(ovra-bench PRIVATE ovra_lib GTest::gtest)
  target_compile_definitions(ovra-bench PRIVATE
    OVRA_DESKTOP_EXE="$<TARGET_FILE:ovra-desktop>" OVRA_TOOLS_EXE="$<TARGET_FILE:ovra-tools>"
    OVRA_BENCH_PROBE="$<TARGET_FILE:ovra_bench_probe>" OVRA_BENCH_BARE_WINDOW="$<TARGET_FILE:ovra-bench-bare-window>"
    OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OVRA_BINARY_DIR="${CMAKE_BINARY_DIR}" OVRA_E2E_STANDIN_URL="")
  add_dependencies(ovra-bench ovra-desktop ovra-tools ovra_bench_probe ovra-bench-bare-window)
endif()

# The mail reader's HTML benchmark (cmake --build build --target ovra-bench-mail); no session needed.
add_executable(ovra-bench-mail EXCLUDE_FROM_ALL bench/mail_html.cpp)
target_link_libraries(ovra-bench-mail PRIVATE ovra_lib)
