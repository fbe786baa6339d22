#include "tools/connectors/mcp/mcp_connector_builder.hpp"

namespace ovra::tools::connectors::mcp {

// Stand-in until the MCP client lands: no connector, so nothing is registered for the server.
runtime::Task<std::shared_ptr<Connector>> build_mcp_connector(McpServerConfig server,
                                                              std::shared_ptr<keychain::SecretStore> secrets,
                                                              std::string account_id) {
    co_return nullptr;
}

}  // namespace ovra::tools::connectors::mcp
