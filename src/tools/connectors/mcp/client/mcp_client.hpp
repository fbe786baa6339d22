#pragma once

// An MCP client session over one transport: the initialize handshake, requests matched to their
// answers by id, the few server requests a tool-calling client must answer, and the tool
// operations the connector uses.

#include "tools/connectors/mcp/client/transport.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::mcp::client {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// Versions a server may negotiate down to; anything else fails the handshake.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                               "2024-11-05"};

struct ClientInfo {
    std::string name = "ovra-desktop";
    std::string version = "0.5.11";
};

class McpClient {
public:
    // Starts the transport and runs `initialize` then `notifications/initialized`. No time limit
    // of its own: the caller bounds it. On failure the transport is closed. `name` is the server
    // as the session's log lines name it.
    static runtime::Task<ClientResult<std::shared_ptr<McpClient>>> connect(std::shared_ptr<Transport> transport,
                                                                           ClientInfo info = {}, std::string name = {});
    ~McpClient();
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // One request and its result. Cancelling the caller drops the pending request.
    runtime::Task<ClientResult<json::Json>> request(std::string method, std::optional<json::Json> params);
    runtime::Task<ClientResult<void>> notify(std::string method, std::optional<json::Json> params);

    // Every page of `tools/list`, in order.
    runtime::Task<ClientResult<std::vector<json::Json>>> list_tools();
    // `tools/call`; a result with isError true is still a result.
    runtime::Task<ClientResult<json::Json>> call_tool(std::string name, std::optional<json::Json> arguments);

    // What the server answered to `initialize`.
    const std::string& protocol_version() const { return m_protocol_version; }
    const json::Json& initialize_result() const { return m_initialize_result; }

    // Ends the session: waiting requests end with the cancelled error and the transport closes.
    runtime::Task<void> close();

    struct Core;

private:
    McpClient() = default;
    std::shared_ptr<Core> m_core;
    std::string m_protocol_version;
    json::Json m_initialize_result;
};

}  // namespace ovra::tools::connectors::mcp::client
