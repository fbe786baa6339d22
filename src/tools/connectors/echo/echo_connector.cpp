/*
 * echo_call wraps run_echo in a coroutine that finishes without suspending. The two tools, auto
 * and ask, share one schema and read_only flag and differ only in name, description and approval
 * policy.
 */
#include "tools/connectors/echo/echo_connector.hpp"

namespace ovra::tools::connectors::echo {
namespace {

runtime::Task<ToolResult> echo_call(std::string tool_name, json::Json input) {
    co_return run_echo(tool_name, input);
}

json::Json echo_schema() {
    return json::Json{{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}};
}

}  // namespace

ConnectorDescriptor echo_descriptor() {
    ConnectorDescriptor d;
    d.id = std::string(kEchoConnectorId);
    d.display_name = "Echo (E2E)";
    d.version = "1.0.0";
    d.auth = ConnectorAuth::none();
    return d;
}

std::vector<ToolDefinition> echo_tool_definitions() {
    ToolDefinition auto_tool;
    auto_tool.name = "auto";
    auto_tool.description = "Echo the input back without asking for approval.";
    auto_tool.input_schema = echo_schema();
    auto_tool.read_only = true;
    auto_tool.policy = ToolPolicy::AutoApprove;

    // A copy of auto_tool, so only the name, description and policy need changing.
    ToolDefinition ask_tool = auto_tool;
    ask_tool.name = "ask";
    ask_tool.description = "Echo the input back after the user approves.";
    ask_tool.policy = ToolPolicy::Ask;
    return {std::move(auto_tool), std::move(ask_tool)};
}

ToolResult run_echo(std::string_view tool_name, const json::Json& input) {
    // The input is echoed as given, even when it is not an object.
    if (tool_name == "auto" || tool_name == "ask") return json::Json{{"echo", input}};
    return std::unexpected(ToolError::unknown_tool(std::string(tool_name)));
}

runtime::Task<ToolResult> EchoConnector::call(std::string tool_name, json::Json input) {
    return echo_call(std::move(tool_name), std::move(input));
}

}  // namespace ovra::tools::connectors::echo
