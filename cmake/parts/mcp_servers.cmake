# The connector catalog is one page module shared with the native side: the program compiles its
# source text in and reads the featured servers' endpoints and commands from it, so both sides
# always agree on which servers are featured.
set(OVRA_CONNECTOR_CATALOG_JS ${CMAKE_SOURCE_DIR}/webview/shared/connector-catalog.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_CONNECTOR_CATALOG_JS})
file(READ ${OVRA_CONNECTOR_CATALOG_JS} OVRA_CONNECTOR_CATALOG_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/tools/connectors/mcp/connector_catalog_text.inc
     CONTENT "R\"ovra_catalog(@OVRA_CONNECTOR_CATALOG_TEXT@)ovra_catalog\"\n" @ONLY)

# Servers configured for the retired endpoints on this host move to its current endpoint.
set(OVRA_LEGACY_MCP_HOST "mcp.atlassian.com" CACHE STRING "Host whose legacy MCP endpoints are migrated")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/tools/connectors/mcp/mcp_migration.cpp PROPERTIES
  COMPILE_DEFINITIONS "OVRA_LEGACY_MCP_HOST=\"${OVRA_LEGACY_MCP_HOST}\"")
