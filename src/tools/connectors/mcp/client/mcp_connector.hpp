#pragma once

// One configured MCP server as a connector of the registry: its cached tools at
// once, a live client session started on first use (stdio child or streamable
// HTTP), tool calls one after another through that session, and the server's
// credentials in the keyring.

#include "runtime/fifo_lock.hpp"
#include "runtime/task.hpp"
#include "tools/connectors/mcp/client/transport.hpp"
#include "tools/connectors/mcp/mcp_credentials.hpp"
#include "tools/connectors/mcp/mcp_featured.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/connectors/mcp/mcp_tool_cache.hpp"
#include "tools/oauth/oauth_flow.hpp"
#include "tools/registry/connector.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace ovra::tools::connectors::mcp {

// The connector "mcp-{id}" of one server over the account's secret store, with the tools it had
// when last listed. Never fails: a server that cannot be used shows it in its status.
runtime::Task<std::shared_ptr<Connector>> build_mcp_connector(McpServerConfig server,
                                                              std::shared_ptr<keychain::SecretStore> secrets,
                                                              std::string account_id);

}  // namespace ovra::tools::connectors::mcp

namespace ovra::tools::connectors::mcp::client {

class McpClient;
class Transport;

// 0 ready, 1 not connected, 2 secure storage unavailable.
enum class McpCredentialStatus : std::uint8_t { Ready = 0, NotConnected = 1, StorageUnavailable = 2 };

struct McpConnectorOptions {
    runtime::Duration call_timeout = std::chrono::seconds(60);
    runtime::Duration handshake_timeout = std::chrono::seconds(30);
    // Over HTTP: the limit of a message that awaits no answer (a notification, an answer to the
    // server's own request).
    runtime::Duration no_answer_timeout = std::chrono::seconds(10);
    // The most one server message may take, over either transport.
    std::size_t message_cap = kDefaultMessageCap;
    // The browser sign-in of an OAuth server, and its HTTP settings for sessions.
    oauth::OAuthFlowOptions oauth;
};

// Header name -> value, in insertion order; names compare without regard to
// case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request headers of an http server: empty values skipped, names and values
// checked.
std::expected<HeaderList, ToolError> build_mcp_request_headers(const StringMap& request_headers);

// The status the stored items give for this server (never fails: a keyring
// error is 2).
runtime::Task<McpCredentialStatus> probe_mcp_credentials(McpServerConfig server,
                                                         std::shared_ptr<keychain::SecretStore> secrets);

// The servers whose id is one of the experimental presets, in list order.
std::vector<McpServerConfig> select_experimental_mcp_servers(const std::vector<McpServerConfig>& servers);

class McpConnector final : public Connector,
                           public ConnectorCredentials,
                           public ConnectorSession,
                           public std::enable_shared_from_this<McpConnector> {
public:
    // Never fails: a keyring error shows in the status, a missing cache gives no
    // tools.
    static runtime::Task<std::shared_ptr<McpConnector>> build(McpServerConfig server,
                                                              std::shared_ptr<keychain::SecretStore> secrets,
                                                              std::string account_id, McpConnectorOptions options = {});
    ~McpConnector() override;

    // Connector
    std::string id() const override { return m_id; }
    ConnectorDescriptor descriptor() const override;
    std::vector<ToolDefinition> tools() const override;
    std::optional<std::string> status() const override;
    bool is_trusted() const override { return m_featured; }
    ToolHints tool_hints(std::string_view tool_name) const override;
    bool is_read_only_call(std::string_view tool_name, const json::Json& input) const override;
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override;
    std::expected<void, ToolError> check_read_only(std::string_view tool_name) const override;
    runtime::Task<ToolResult> call_read_only(std::string tool_name, json::Json input) override;
    ConnectorCredentials* credentials() override;
    ConnectorSession* session() override { return this; }

    // ConnectorCredentials
    runtime::Task<std::expected<bool, AuthFailure>> connect(std::optional<json::Json> credentials,
                                                            bool warm_up) override;
    runtime::Task<Result<void>> forget() override;

    // ConnectorSession
    runtime::Task<std::expected<void, ToolError>> open() override;
    runtime::Task<void> close() override;

    // Makes sure a live session is in the slot, starting one when it is empty.
    runtime::Task<std::expected<void, ToolError>> ensure_session();
    // One tools/call through the live session, bounded by the call time limit.
    runtime::Task<ToolResult> run_tool_call(std::string tool_name, json::Json input);

    const McpServerConfig& server() const { return m_server; }
    bool needs_credentials() const;
    McpCredentialStatus credential_status() const;
    void set_credential_status(McpCredentialStatus status);
    // The server's process group while a stdio session is live, else -1. For
    // tests.
    int session_process_group() const;

private:
    McpConnector() = default;
    runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> start_client();
    runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> start_stdio();
    runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> start_http();
    runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> start_oauth_http();
    // With `oauth`, a server that demands authorization drops the stored OAuth record.
    runtime::Task<std::expected<std::shared_ptr<McpClient>, ToolError>> initialise(std::shared_ptr<Transport> transport,
                                                                                   bool oauth = false);
    void replace_tools(std::vector<ToolDefinition> tools);

    std::string m_id;
    McpServerConfig m_server;
    std::string m_account_id;
    McpConnectorOptions m_options;
    std::shared_ptr<BoundSecretStore> m_secrets;
    bool m_featured = false;
    const McpPreset* m_preset = nullptr;

    mutable std::shared_mutex m_tools_mutex;
    std::vector<ToolDefinition> m_tools;
    mutable std::shared_mutex m_status_mutex;
    McpCredentialStatus m_status = McpCredentialStatus::Ready;

    runtime::FifoLock m_session_lock;
    std::shared_ptr<McpClient> m_session;  // under m_session_lock
    std::atomic<int> m_session_group{-1};
};

}  // namespace ovra::tools::connectors::mcp::client
