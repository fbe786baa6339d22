#pragma once

// The browser sign-in of an MCP server (authorization code with PKCE) and the two steps the
// session set-up shares with it: discovering the server's authorization and configuring a known
// client.

#include "common/error.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/mcp/mcp_credentials.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/oauth/authorization_manager.hpp"
#include "tools/oauth/callback.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovra::tools::oauth {

struct OAuthFlowOptions {
    std::vector<std::uint16_t> ports = kDefaultCallbackPorts;
    // How long the user has to come back from the browser.
    runtime::Duration wait = std::chrono::seconds(300);
    // Once a loopback connection is accepted, how long its request may take to arrive.
    runtime::Duration read_timeout = std::chrono::seconds(10);
    OAuthManagerOptions manager;
    // Empty: the one installed with set_browser_opener.
    BrowserOpener opener;
    // Tests only: the scheme redirect for any server (the one real host is not reachable).
    bool force_scheme_redirect = false;
};

// The authorization manager of `url` over the server's credential store, with its metadata.
// Errors: "OAuth init failed: {}", "OAuth metadata discovery failed: {}".
runtime::Task<Result<std::shared_ptr<AuthorizationManager>>> discover_mcp_oauth(
    std::shared_ptr<connectors::mcp::BoundSecretStore> secrets, std::string url, OAuthManagerOptions options = {});

// The client id with the stored client secret, if any. Errors: the keyring's text,
// "client configuration failed: {}".
runtime::Task<Result<void>> configure_mcp_oauth_client(std::shared_ptr<connectors::mcp::BoundSecretStore> secrets,
                                                       std::shared_ptr<AuthorizationManager> manager,
                                                       std::string client_id, std::vector<std::string> scopes,
                                                       std::string redirect_uri);

// Signs in through the user's browser and stores the token record. Cancelled when nobody came
// back in time; Failed with the step's text otherwise. Dropping the task ends the sign-in and
// frees the listener.
runtime::Task<std::expected<void, AuthFailure>> run_oauth_flow(
    std::shared_ptr<connectors::mcp::BoundSecretStore> secrets, connectors::mcp::McpServerConfig server,
    std::string url, std::vector<std::string> scopes, std::optional<std::string> client_id,
    OAuthFlowOptions options = {});

}  // namespace ovra::tools::oauth
