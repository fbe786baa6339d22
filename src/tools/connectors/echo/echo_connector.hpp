#pragma once

// A connector for end-to-end tests of the tool path: "auto" echoes its input without asking,
// "ask" after the user approves. Registered only in end-to-end test mode.

#include "tools/registry/connector.hpp"

#include <vector>

namespace ovra::tools::connectors::echo {

inline constexpr std::string_view kEchoConnectorId = "echo";

ConnectorDescriptor echo_descriptor();
std::vector<ToolDefinition> echo_tool_definitions();
// {"echo": input} for "auto" and "ask"; UnknownTool for any other name.
ToolResult run_echo(std::string_view tool_name, const json::Json& input);

class EchoConnector : public Connector {
public:
    std::string id() const override { return std::string(kEchoConnectorId); }
    ConnectorDescriptor descriptor() const override { return echo_descriptor(); }
    std::vector<ToolDefinition> tools() const override { return echo_tool_definitions(); }
    std::optional<std::string> status() const override { return std::nullopt; }
    bool is_trusted() const override { return true; }
    ToolHints tool_hints(std::string_view) const override { return {}; }
    runtime::Task<ToolResult> call(std::string tool_name, json::Json input) override;
};

}  // namespace ovra::tools::connectors::echo
