#pragma once

// Servers still configured for a retired endpoint of one hosted MCP service move to its current
// endpoint. Their old OAuth credentials are dropped first, so the user reconnects.

#include "runtime/task.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/keychain/secret_store.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::mcp {

// The service's host (a build setting) and what a legacy entry becomes.
std::string_view legacy_mcp_host();
std::string current_mcp_endpoint();                    // "https://{host}/v2/mcp"
const std::vector<std::string>& current_mcp_scopes();  // the ten scopes of the current endpoint

// An http server with OAuth whose URL parses with that host and, trailing slashes removed, the
// path "/v1/mcp" or "/v1/sse".
bool is_legacy_mcp_entry(const McpServerConfig& server, std::string_view host = legacy_mcp_host());

// Runs inside every rebuild on the list just loaded, before any connector is built from it:
// each legacy entry's keyring items are deleted, then its URL and scopes are rewritten; the
// file is saved once when anything moved. Failures are logged and never answered: an entry
// whose items could not be deleted stays where it was, and a failed save leaves the file for
// the next rebuild while this one goes on with the migrated list. Answers the list.
runtime::Task<std::vector<McpServerConfig>> migrate_legacy_mcp_endpoints(std::vector<McpServerConfig> servers,
                                                                         std::shared_ptr<keychain::SecretStore> store,
                                                                         std::string account_id);

}  // namespace ovra::tools::connectors::mcp
