/*
 * Keeps the process's connector entries, permission state, connect outcomes, per-connector
 * operation permits and the installed host and gate, each behind its own named lock. State changes
 * go through update_state, which applies a change under the write lock and, when the change
 * reports true, answers a copy stamped with the next revision from one process-wide counter;
 * callers hand that copy to persist_registry_state. Host and gate pointers are copied out under
 * their lock and called after it is released. Connector calls go through guarded_connector_call,
 * which refuses entries already retired by unregistering or by retiring everything.
 */
#include "tools/registry/tool_registry.hpp"

#include "common/log.hpp"
#include "tools/registry/fingerprint.hpp"

#include <utility>

namespace ovra::tools {
namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::registry";

// Every snapshot gets the next number of one process-wide counter, taken while the state lock
// is held, so revision order is the order of the state changes (across accounts too).
std::atomic<std::uint64_t> g_state_revision{0};

}  // namespace

ToolRegistry::ToolRegistry(std::size_t result_capacity)
    : m_result_store(std::make_shared<ResultStore>(result_capacity)) {}

ConnectorState ToolRegistry::stamped(const ConnectorState& state) const {
    ConnectorState copy = state;
    // fetch_add answers the value before the increment, so with the counter at 0 this copy gets
    // revision 1 and the next stamp gets 2.
    copy.revision = g_state_revision.fetch_add(1, std::memory_order_relaxed) + 1;
    return copy;
}

// --- connectors -------------------------------------------------------------------------------

Result<void> ToolRegistry::register_connector(std::shared_ptr<Connector> connector) {
    std::string id = connector->id();
    // Built before the lock is taken, so only the slot swap happens under it.
    auto entry = std::make_shared<RegisteredConnector>(std::move(connector));
    ConnectorEntry replaced;
    {
        OVRA_TRY(auto connectors, m_connectors.lock());
        auto& slot = (*connectors)[id];
        // Moving the previous entry into `replaced` keeps it alive past the closing brace;
        // overwriting the slot directly would destroy it under the lock.
        replaced = std::move(slot);
        slot = std::move(entry);
    }
    // The replaced entry is released outside the lock: its connector may be destroyed here.
    return {};
}

Result<std::optional<ConnectorEntry>> ToolRegistry::unregister_connector(std::string_view id) {
    std::optional<ConnectorEntry> removed;
    {
        OVRA_TRY(auto connectors, m_connectors.lock());
        auto it = connectors->find(std::string(id));
        if (it != connectors->end()) {
            removed = std::move(it->second);
            connectors->erase(it);
        }
    }
    // Retired after the registry lock is released; a holder that looked the entry up earlier fails
    // on its next guarded call.
    if (removed) (*removed)->retire();
    // Erased whether or not an entry was found, so a stale outcome for the id does not survive
    // unregistering.
    OVRA_TRY(auto activity, m_activity.lock());
    activity->erase(std::string(id));
    return removed;
}

Result<std::optional<ConnectorEntry>> ToolRegistry::get_connector(std::string_view id) {
    OVRA_TRY(auto connectors, m_connectors.read());
    auto it = connectors->find(std::string(id));
    if (it == connectors->end()) return std::optional<ConnectorEntry>();
    return std::optional<ConnectorEntry>(it->second);
}

Result<std::vector<ConnectorEntry>> ToolRegistry::list_connectors() {
    OVRA_TRY(auto connectors, m_connectors.read());
    std::vector<ConnectorEntry> out;
    out.reserve(connectors->size());
    for (const auto& [id, entry] : *connectors) out.push_back(entry);
    return out;
}

Result<std::vector<ConnectorEntry>> ToolRegistry::retire_all_connectors() {
    std::unordered_map<std::string, ConnectorEntry> taken;
    {
        // Registry before activity: the one place both are held.
        OVRA_TRY(auto connectors, m_connectors.lock());
        {
            // Cleared while the registry lock is still held, so the registry is never seen empty
            // while old activity remains.
            OVRA_TRY(auto activity, m_activity.lock());
            activity->clear();
        }
        taken.swap(*connectors);
        // Retired before the lock is released, so every taken entry is marked by the time another
        // thread can see the empty map.
        for (auto& [id, entry] : taken) entry->retire();
    }
    std::vector<ConnectorEntry> out;
    out.reserve(taken.size());
    // Moved out after the lock scope, so the last references drop outside it if the caller
    // discards them.
    for (auto& [id, entry] : taken) out.push_back(std::move(entry));
    return out;
}

// --- permission state -------------------------------------------------------------------------

Result<bool> ToolRegistry::is_connector_enabled(std::string_view id) {
    OVRA_TRY(auto state, m_state.read());
    // Enabled unless listed in disabled_connectors, so an id never seen counts as enabled.
    return !state->disabled_connectors.contains(std::string(id));
}

Result<bool> ToolRegistry::has_succeeded_once(std::string_view id) {
    OVRA_TRY(auto state, m_state.read());
    return state->succeeded_once.contains(std::string(id));
}

namespace {

// The stored fingerprint of an always-allowed tool; nothing when the tool is not always allowed.
Result<std::optional<std::string>> always_allowed_pin(runtime::Guarded<ConnectorState>& guarded, std::string_view id,
                                                      std::string_view tool) {
    // Answers a copy of the pin, so the read lock ends with this function, before any fingerprint
    // is computed.
    OVRA_TRY(auto state, guarded.read());
    auto connector = state->always_allowed.find(std::string(id));
    if (connector == state->always_allowed.end()) return std::optional<std::string>();
    auto stored = connector->second.find(std::string(tool));
    if (stored == connector->second.end()) return std::optional<std::string>();
    return std::optional<std::string>(stored->second);
}

}  // namespace

Result<bool> ToolRegistry::is_always_allowed(std::string_view id, std::string_view tool) {
    OVRA_TRY(auto pin, always_allowed_pin(m_state, id, tool));
    if (!pin) return false;
    // The fingerprint is computed with no state lock held: it asks the connector.
    OVRA_TRY(auto current, tool_definition_fingerprint(*this, id, tool));
    // An absent current fingerprint allows the tool; otherwise the pin must match, e.g. pin a with
    // current a gives true, with current b gives false.
    return !current || *pin == *current;
}

Result<bool> ToolRegistry::is_always_allowed(std::string_view id, const ToolDefinition& tool) {
    OVRA_TRY(auto pin, always_allowed_pin(m_state, id, tool.name));
    if (!pin) return false;
    // The fingerprint comes straight from the given definition, without asking the connector
    // through the registry.
    auto current = tool_definition_fingerprint(id, tool);
    return !current || *pin == *current;
}

Result<void> ToolRegistry::set_connector_enabled_state(std::string_view id, bool enabled) {
    // Changes the state outside update_state, so no revision is stamped and nothing is persisted.
    OVRA_TRY(auto state, m_state.lock());
    if (enabled) {
        state->disabled_connectors.erase(std::string(id));
    } else {
        state->disabled_connectors.insert(std::string(id));
    }
    return {};
}

Result<void> ToolRegistry::forget_connector_success(std::string_view id) {
    // The change always answers true, so a snapshot is stamped and persisted even when the id was
    // not in succeeded_once.
    OVRA_TRY(auto snapshot, update_state([&](ConnectorState& state) {
                 state.succeeded_once.erase(std::string(id));
                 return true;
             }));
    if (snapshot) return persist_registry_state(*snapshot);
    return {};
}

Result<void> ToolRegistry::record_connector_success(std::string_view id) {
    // The activity notice goes out before succeeded_once is updated; a failing notice returns
    // early and leaves succeeded_once unchanged.
    OVRA_TRY(bool changed, store_connector_activity(id, ConnectorActivity::succeeded()));
    if (changed) {
        auto notified = notify_connector_changed(std::string(id));
        if (!notified) return notified;
    }
    OVRA_TRY(auto snapshot,
             update_state([&](ConnectorState& state) { return state.succeeded_once.insert(std::string(id)).second; }));
    if (snapshot) return persist_registry_state(*snapshot);
    return {};
}

Result<ConnectorState> ToolRegistry::connector_state_snapshot() {
    OVRA_TRY(auto state, m_state.read());
    // Stamped under the read lock, so concurrent snapshots still each get their own revision.
    return stamped(*state);
}

Result<void> ToolRegistry::replace_connector_state(ConnectorState replacement) {
    OVRA_TRY(auto state, m_state.lock());
    *state = std::move(replacement);
    return {};
}

Result<std::optional<ConnectorState>> ToolRegistry::update_state(const std::function<bool(ConnectorState&)>& change) {
    OVRA_TRY(auto state, m_state.lock());
    // A false answer keeps whatever the change did but stamps and answers nothing; a true answer
    // copies the state before the write lock is released.
    if (!change(*state)) return std::optional<ConnectorState>();
    return std::optional<ConnectorState>(stamped(*state));
}

// --- activity ---------------------------------------------------------------------------------

Result<std::optional<ConnectorActivity>> ToolRegistry::connector_activity(std::string_view id) {
    OVRA_TRY(auto activity, m_activity.read());
    auto it = activity->find(std::string(id));
    if (it == activity->end()) return std::optional<ConnectorActivity>();
    return std::optional<ConnectorActivity>(it->second);
}

Result<bool> ToolRegistry::store_connector_activity(std::string_view id, ConnectorActivity outcome) {
    OVRA_TRY(auto activity, m_activity.lock());
    // A first outcome for the id answers true, a repeat of the stored one false, and a different
    // one replaces it and answers true; Failed with message x after Failed with message y counts
    // as changed, since the message is part of equality.
    auto [it, inserted] = activity->try_emplace(std::string(id), outcome);
    if (inserted) return true;
    if (it->second == outcome) return false;
    it->second = std::move(outcome);
    return true;
}

Result<void> ToolRegistry::record_connector_activity(std::string_view id, std::string_view label,
                                                     ConnectorActivity outcome) {
    // Only failures are logged; the label goes into the log message, not into the stored outcome.
    if (outcome.kind == ConnectorActivity::Kind::Failed) {
        log::get(kLogTarget)->warn("connector {} failed: {}", id, label);
    }
    OVRA_TRY(bool changed, store_connector_activity(id, std::move(outcome)));
    // The host is told only when the stored outcome actually differs.
    if (changed) return notify_connector_changed(std::string(id));
    return {};
}

Result<void> ToolRegistry::forget_connector_activity(std::string_view id) {
    OVRA_TRY(auto activity, m_activity.lock());
    activity->erase(std::string(id));
    return {};
}

// --- operations -------------------------------------------------------------------------------

Result<std::shared_ptr<ConnectorOperation>> ToolRegistry::connector_operation(std::string_view id) {
    OVRA_TRY(auto operations, m_operations.lock());
    auto& slot = (*operations)[std::string(id)];
    // Created on first request under the operations lock, so every later caller for the id gets
    // the same shared operation.
    if (!slot) slot = std::make_shared<ConnectorOperation>();
    return slot;
}

// --- host and gate ----------------------------------------------------------------------------

Result<void> ToolRegistry::install_registry_host(std::shared_ptr<RegistryHost> host) {
    std::shared_ptr<RegistryHost> previous;
    OVRA_TRY(auto slot, m_host.lock());
    // `previous` is declared before the lock guard and so destroyed after it; the old host is
    // released with the lock already free.
    previous = std::exchange(*slot, std::move(host));
    return {};
}

Result<void> ToolRegistry::install_approval_gate(std::shared_ptr<ApprovalGate> gate) {
    std::shared_ptr<ApprovalGate> previous;
    OVRA_TRY(auto slot, m_gate.lock());
    // The same ordering releases the old gate outside the gate lock.
    previous = std::exchange(*slot, std::move(gate));
    return {};
}

Result<std::shared_ptr<RegistryHost>> ToolRegistry::registry_host() {
    OVRA_TRY(auto slot, m_host.read());
    return *slot;
}

Result<std::shared_ptr<ApprovalGate>> ToolRegistry::approval_gate() {
    OVRA_TRY(auto slot, m_gate.read());
    return *slot;
}

Result<void> ToolRegistry::persist_registry_state(const ConnectorState& snapshot) {
    OVRA_TRY(auto host, registry_host());
    // registry_host answers a copy of the pointer, so the host lock is already released when
    // persist_state runs; with no host the snapshot is dropped.
    if (host) host->persist_state(snapshot);
    return {};
}

Result<void> ToolRegistry::notify_connector_changed(const std::string& id) {
    OVRA_TRY(auto host, registry_host());
    if (host) host->connector_changed(id);
    return {};
}

// --- calls ------------------------------------------------------------------------------------

runtime::Task<ToolResult> guarded_connector_call(ConnectorEntry entry, std::string tool_name, json::Json input,
                                                 bool read_only) {
    // The flag is read only here; retiring the entry after the call has started does not stop that
    // call.
    if (entry->is_retired()) co_return std::unexpected(ToolError::retired());
    if (read_only) co_return co_await entry->connector->call_read_only(std::move(tool_name), std::move(input));
    co_return co_await entry->connector->call(std::move(tool_name), std::move(input));
}

runtime::Task<Result<void>> replace_connector(std::shared_ptr<ToolRegistry> registry,
                                              std::shared_ptr<Connector> connector) {
    std::string id = connector->id();
    // A failure to unregister ends the task before anything is registered.
    auto removed = registry->unregister_connector(id);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed) {
        // Keep the old entry alive until its session is closed.
        ConnectorEntry old = std::move(**removed);
        // A connector without a session skips the close; otherwise the new connector is registered
        // only after the close finishes.
        if (auto* session = old->connector->session()) co_await session->close();
    }
    auto registered = registry->register_connector(std::move(connector));
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    // The host is told once, after the new entry is in place.
    co_return registry->notify_connector_changed(id);
}

}  // namespace ovra::tools
