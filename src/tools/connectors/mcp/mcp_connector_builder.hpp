#pragma once

// Where a configured server becomes a connector of the registry. The MCP client module builds
// the connector (session, calls, credentials); this room only decides when.

#include "runtime/task.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/keychain/secret_store.hpp"
#include "tools/registry/connector.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovra::tools::connectors::mcp {

// The connector "mcp-{id}" of one server over the account's secret store. Never fails; a server
// that cannot be used shows it in its status. Defined by the MCP client (client/mcp_connector).
runtime::Task<std::shared_ptr<Connector>> build_mcp_connector(McpServerConfig server,
                                                              std::shared_ptr<keychain::SecretStore> secrets,
                                                              std::string account_id);

// What the MCP server commands and the rebuild call: build_mcp_connector, or the builder a test
// installed.
runtime::Task<std::shared_ptr<Connector>> make_mcp_connector(McpServerConfig server,
                                                             std::shared_ptr<keychain::SecretStore> secrets,
                                                             std::string account_id);

// Application state: how the MCP code opens an account's secret store. Without it the keyring
// store of the account is used.
struct McpSecretStores {
    std::function<std::shared_ptr<keychain::SecretStore>(const std::string& account_id)> open;
};
std::shared_ptr<keychain::SecretStore> open_account_secrets(const McpSecretStores* stores,
                                                            const std::string& account_id);

// The account's MCP connectors for a rebuild, in file order: the list is loaded (a failure logs
// "failed to build MCP connectors: {}" and gives none), legacy endpoints are migrated, the
// experimental presets are left out unless `experimental` is on, and each server is built in
// turn.
runtime::Task<std::vector<std::shared_ptr<Connector>>> build_account_mcp_connectors(
    std::string account_id, std::shared_ptr<keychain::SecretStore> secrets, bool experimental);

namespace testing {
using McpConnectorBuilder = std::function<std::shared_ptr<Connector>(const McpServerConfig&)>;
// Replaces build_mcp_connector for the whole process; an empty function restores it.
void set_mcp_connector_builder(McpConnectorBuilder builder);
}  // namespace testing

}  // namespace ovra::tools::connectors::mcp
