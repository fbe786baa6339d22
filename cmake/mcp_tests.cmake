# The MCP client against the conformance runner's client scenarios: the runner starts our
# driver with each scenario's server URL.
add_executable(ovra_mcp_conformance_client tests/conformance/mcp_conformance_client.cpp)
target_link_libraries(ovra_mcp_conformance_client PRIVATE ovra_lib)
set(OVRA_CONFORMANCE_RUNNER ${CMAKE_SOURCE_DIR}/tests/peers/node_modules/@modelcontextprotocol/conformance/dist/index.js)
foreach(scenario initialize tools_call sse-retry)
  add_test(NAME mcp_conformance.${scenario}
           COMMAND node ${OVRA_CONFORMANCE_RUNNER} client --command $<TARGET_FILE:ovra_mcp_conformance_client>
                   --scenario ${scenario})
  set_tests_properties(mcp_conformance.${scenario} PROPERTIES LABELS integration TIMEOUT 120)
endforeach()
