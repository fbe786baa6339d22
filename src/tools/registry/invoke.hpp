#pragma once

// The one road of a tool call into a connector: the built-in result reader, then lookup, the
// scheduled run's read-only limit, enablement, readiness, policy, the untrusted-content rules,
// the always-allowed list and the approval gate; then the guarded call, cleaning, exposure and
// activity records, and the answer's final form.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/registry/connector.hpp"
#include "tools/registry/connector_state.hpp"
#include "tools/registry/tool_registry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools {

struct ToolInvocation {
    std::shared_ptr<ToolRegistry> registry;
    std::string connector_id;
    std::string tool_name;
    json::Json input;
    std::optional<std::string> run_id;           // scheduled runs only
    std::optional<std::string> conversation_id;  // unchecked; the exposure scope validates it
    std::optional<std::vector<std::string>> allowed_connector_ids;
    bool auto_approve = false;  // a scheduled run approves "ask" tools without a prompt
    bool read_only = false;     // a scheduled run may use this connector read-only
    bool file_transport = false;
};

// Suspends only at the approval and at the connector call; holds no lock across either.
runtime::Task<ToolResult> invoke_registered_tool(ToolInvocation call);

// The stored policy of a tool, or nothing when none is stored. A stored auto_approve counts only
// while the tool's definition still has the fingerprint it was first used with (MCP tools); the
// first use pins it and persists the state.
Result<std::optional<ToolPolicy>> tool_policy_for(ToolRegistry& registry, std::string_view connector_id,
                                                  std::string_view tool_name);
// The same with the tool's current definition at hand, so the connector's list is not searched.
Result<std::optional<ToolPolicy>> tool_policy_for(ToolRegistry& registry, std::string_view connector_id,
                                                  const ToolDefinition& tool);

// The one rule for storing a policy: sets it, pins an auto_approve to `fingerprint` (or drops the
// pin), and clears the tool's always-allowed mark.
void apply_tool_policy(ConnectorState& state, const std::string& connector_id, const std::string& tool_name,
                       ToolPolicy policy, const std::optional<std::string>& fingerprint);

// Stores an explicit policy with the current fingerprint; answers the snapshot to persist.
Result<ConnectorState> set_tool_policy_state(ToolRegistry& registry, const std::string& connector_id,
                                             const std::string& tool_name, ToolPolicy policy);

}  // namespace ovra::tools
