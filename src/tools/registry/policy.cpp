/*
 * Stores and reads per-tool policies in ConnectorState, where an auto_approve is tied to a
 * fingerprint of the tool definition it was granted for. apply_tool_policy is the single writer of
 * a policy and its pin. set_tool_policy_state computes the fingerprint first, then applies the
 * change under the state write lock and answers a stamped snapshot for the caller to persist. Both
 * tool_policy_for overloads share stored_tool_policy and differ only in how the current
 * fingerprint is obtained: looked up through the registry, or taken from a definition the caller
 * already holds.
 */
#include "tools/registry/invoke.hpp"

#include "tools/registry/fingerprint.hpp"

#include <functional>

namespace ovra::tools {

void apply_tool_policy(ConnectorState& state, const std::string& connector_id, const std::string& tool_name,
                       ToolPolicy policy, const std::optional<std::string>& fingerprint) {
    // Written in every case, so a later lookup sees this policy even when no fingerprint could be
    // computed.
    state.tool_policies[connector_id][tool_name] = policy;
    // A pin needs both conditions. An auto_approve without a fingerprint, or any other policy,
    // removes an existing pin instead, and the connector's inner map is dropped once empty so no
    // empty entries remain.
    if (policy == ToolPolicy::AutoApprove && fingerprint) {
        state.approved_tools[connector_id][tool_name] = *fingerprint;
    } else if (auto it = state.approved_tools.find(connector_id); it != state.approved_tools.end()) {
        it->second.erase(tool_name);
        if (it->second.empty()) state.approved_tools.erase(it);
    }
    // Any policy change ends an always-allowed mark, so the explicit policy decides from now on.
    if (auto it = state.always_allowed.find(connector_id); it != state.always_allowed.end()) {
        it->second.erase(tool_name);
        if (it->second.empty()) state.always_allowed.erase(it);
    }
}

Result<ConnectorState> set_tool_policy_state(ToolRegistry& registry, const std::string& connector_id,
                                             const std::string& tool_name, ToolPolicy policy) {
    std::optional<std::string> fingerprint;
    if (policy == ToolPolicy::AutoApprove) {
        // Computed before update_state takes the state write lock; for any other policy it stays
        // empty and apply_tool_policy removes the pin.
        OVRA_TRY(fingerprint, tool_definition_fingerprint(registry, connector_id, tool_name));
    }
    OVRA_TRY(auto snapshot, registry.update_state([&](ConnectorState& state) {
        apply_tool_policy(state, connector_id, tool_name, policy, fingerprint);
        // Always true, so update_state always answers a stamped snapshot and the dereference below
        // has a value.
        return true;
    }));
    return std::move(*snapshot);
}

namespace {

// Asked only when a stored auto_approve must be checked against the current definition.
using FingerprintOf = std::function<Result<std::optional<std::string>>()>;

Result<std::optional<ToolPolicy>> stored_tool_policy(ToolRegistry& registry, std::string_view connector_id,
                                                     std::string_view tool_name, const FingerprintOf& fingerprint_of) {
    const std::string id(connector_id);
    const std::string tool(tool_name);
    std::optional<ToolPolicy> stored;
    {
        OVRA_TRY(auto state, registry.state().read());
        auto by_connector = state->tool_policies.find(id);
        if (by_connector != state->tool_policies.end()) {
            auto it = by_connector->second.find(tool);
            if (it != by_connector->second.end()) stored = it->second;
        }
    }
    // Nothing stored, or a policy other than auto_approve, is answered as stored without computing
    // any fingerprint.
    if (!stored || *stored != ToolPolicy::AutoApprove) return stored;

    // The fingerprint is taken without the state lock held; the registry lock it needs is then
    // never nested inside the state lock here.
    OVRA_TRY(auto fingerprint, fingerprint_of());
    // Without a fingerprint for the current definition there is nothing to compare, so the stored
    // auto_approve counts as is.
    if (!fingerprint) return stored;
    {
        OVRA_TRY(auto state, registry.state().read());
        auto by_connector = state->approved_tools.find(id);
        if (by_connector != state->approved_tools.end()) {
            auto it = by_connector->second.find(tool);
            if (it != by_connector->second.end()) {
                if (it->second == *fingerprint) return stored;
                // The definition changed since it was approved: its default policy applies again.
                return std::optional<ToolPolicy>();
            }
        }
    }
    // First use since auto_approve was stored: pin the definition the user is now relying on.
    OVRA_TRY(auto snapshot, registry.update_state([&](ConnectorState& state) {
        state.approved_tools[id][tool] = *fingerprint;
        return true;
    }));
    // Persisted only when the pin was written; a failure to reach the host turns the lookup into
    // an error although the pin is already in memory.
    if (snapshot) {
        if (auto persisted = registry.persist_registry_state(*snapshot); !persisted)
            return std::unexpected(persisted.error());
    }
    return stored;
}

}  // namespace

Result<std::optional<ToolPolicy>> tool_policy_for(ToolRegistry& registry, std::string_view connector_id,
                                                  std::string_view tool_name) {
    // Lets stored_tool_policy find the current definition through the registry, and only when an
    // auto_approve must be checked.
    return stored_tool_policy(registry, connector_id, tool_name,
                              [&] { return tool_definition_fingerprint(registry, connector_id, tool_name); });
}

Result<std::optional<ToolPolicy>> tool_policy_for(ToolRegistry& registry, std::string_view connector_id,
                                                  const ToolDefinition& tool) {
    // Fingerprints the definition the caller passed in, without looking the tool up through the
    // registry.
    return stored_tool_policy(registry, connector_id, tool.name, [&]() -> Result<std::optional<std::string>> {
        return tool_definition_fingerprint(connector_id, tool);
    });
}

}  // namespace ovra::tools
