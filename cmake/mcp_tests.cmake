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
# A server that demands authorization: the driver signs in through its headless browser first.
# The runner's other auth scenarios ask for what the app does not do: scope step-up and its retry
# limit, the old default-endpoint fallback without metadata, URL-based client ids and the
# client-credentials grant; they are not run.
foreach(scenario metadata-default metadata-var1 metadata-var2 metadata-var3 scope-from-www-authenticate
                 scope-from-scopes-supported scope-omitted-when-undefined token-endpoint-auth-basic
                 token-endpoint-auth-post token-endpoint-auth-none resource-mismatch pre-registration
                 2025-03-26-oauth-metadata-backcompat)
  add_test(NAME mcp_conformance.auth.${scenario}
           COMMAND node ${OVRA_CONFORMANCE_RUNNER} client --command $<TARGET_FILE:ovra_mcp_conformance_client>
                   --scenario auth/${scenario})
  set_tests_properties(mcp_conformance.auth.${scenario} PROPERTIES LABELS integration TIMEOUT 120)
endforeach()
