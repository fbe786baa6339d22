# The MCP client benchmark, built on demand only (cmake --build build --target ovra-bench-mcp).
add_executable(ovra-bench-mcp EXCLUDE_FROM_ALL bench/mcp_calls.cpp)
target_link_libraries(ovra-bench-mcp PRIVATE ovra_lib)
target_compile_definitions(ovra-bench-mcp PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# get_tool_registry for one server with many tools (cmake --build build --target ovra-bench-mcp-registry).
add_executable(ovra-bench-mcp-registry EXCLUDE_FROM_ALL bench/mcp_registry.cpp)
target_link_libraries(ovra-bench-mcp-registry PRIVATE ovra_lib)
target_include_directories(ovra-bench-mcp-registry PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# A server that never ends its message: memory, time and processes left (ovra-bench-mcp-flood).
add_executable(ovra-bench-mcp-flood EXCLUDE_FROM_ALL bench/mcp_flood.cpp)
target_link_libraries(ovra-bench-mcp-flood PRIVATE ovra_lib)
target_include_directories(ovra-bench-mcp-flood PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(ovra-bench-mcp-flood PRIVATE OVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
