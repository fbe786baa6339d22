# The MCP client benchmark, built on demand only (cmake --build build --target ovra-bench-mcp).
add_executable(ovra-bench-mcp EXCLUDE_FROM_ALL bench/mcp_calls.cpp)
target_link_libraries(ovra-bench-mcp PRIVATE ovra_lib)
target_compile_definitions(ovra-bench-mcp PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
