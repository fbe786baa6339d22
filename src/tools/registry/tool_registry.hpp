#pragma once

// The one registry of tool connectors in the process: the signed-in account's connectors by
// id, its permission state, the last connect outcome and the operation permit per connector,
// the installed approval gate and host, the exposure records and the shared result store.

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/guarded.hpp"
#include "runtime/notify.hpp"
#include "runtime/permit.hpp"
#include "runtime/task.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/exposure/exposure_tracker.hpp"
#include "tools/registry/connector.hpp"
#include "tools/registry/connector_state.hpp"
#include "tools/registry/registry_host.hpp"
#include "tools/result_store/result_store.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ovra::tools {

// One registered connector. Holders that looked it up keep it alive after it is unregistered;
// the retired flag (set once, never cleared) makes their later calls fail as Retired.
struct RegisteredConnector {
    explicit RegisteredConnector(std::shared_ptr<Connector> c) : connector(std::move(c)) {}
    std::shared_ptr<Connector> connector;
    std::atomic<bool> retired{false};

    bool is_retired() const { return retired.load(std::memory_order_acquire); }
    void retire() { retired.store(true, std::memory_order_release); }
};
using ConnectorEntry = std::shared_ptr<RegisteredConnector>;

// The outcome of the last connect attempt of a connector (none: never tried since registered).
struct ConnectorActivity {
    enum class Kind : std::uint8_t { Untried, Succeeded, Failed };
    Kind kind = Kind::Untried;
    std::string error;  // Failed: the error's message

    static ConnectorActivity untried() { return {}; }
    static ConnectorActivity succeeded() { return {Kind::Succeeded, {}}; }
    static ConnectorActivity failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    bool operator==(const ConnectorActivity&) const = default;
};

// Keeps connect, disconnect and configuration changes of one connector apart, and records the
// attempt ids the page cancelled. Created on first use, never removed.
struct ConnectorOperation {
    runtime::PermitLock permit;
    runtime::Guarded<std::set<std::string>> cancelled{"cancellation"};
    runtime::Notify cancelled_changed;  // woken whenever an id is added
};

class ToolRegistry {
public:
    explicit ToolRegistry(std::size_t result_capacity = kResultStoreCapacity);
    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;

    // --- connectors ---------------------------------------------------------------------------
    // Inserts a new entry under the connector's id; an entry already there is released without
    // being retired (a call holding it still runs).
    Result<void> register_connector(std::shared_ptr<Connector> connector);
    // Removes and retires the id's entry, then forgets its activity (also when nothing was
    // registered under it).
    Result<std::optional<ConnectorEntry>> unregister_connector(std::string_view id);
    Result<std::optional<ConnectorEntry>> get_connector(std::string_view id);
    // All entries, in no defined order.
    Result<std::vector<ConnectorEntry>> list_connectors();
    // Empties the registry and the activity map and retires every entry taken out (the rebuild's
    // first step). Answers the taken entries.
    Result<std::vector<ConnectorEntry>> retire_all_connectors();

    // --- permission state ---------------------------------------------------------------------
    Result<bool> is_connector_enabled(std::string_view id);
    Result<bool> has_succeeded_once(std::string_view id);
    // The tool is always allowed and its stored fingerprint matches the current definition (or
    // the connector has no fingerprints).
    Result<bool> is_always_allowed(std::string_view id, std::string_view tool);
    // The same with the tool's current definition at hand.
    Result<bool> is_always_allowed(std::string_view id, const ToolDefinition& tool);
    // Enabled removes the id from disabled_connectors, disabled adds it; not persisted here.
    Result<void> set_connector_enabled_state(std::string_view id, bool enabled);
    // Removes the id from succeeded_once and persists, whether or not it was there.
    Result<void> forget_connector_success(std::string_view id);
    // Activity Succeeded; adds the id to succeeded_once and persists only when it is new.
    Result<void> record_connector_success(std::string_view id);

    // A copy of the whole state, stamped with a fresh revision (read lock).
    Result<ConnectorState> connector_state_snapshot();
    // Replaces the whole state (the rebuild's load); not persisted.
    Result<void> replace_connector_state(ConnectorState state);
    // Changes the state under the write lock. When `change` answers true, a stamped snapshot is
    // taken before the lock is released and returned for the caller to persist.
    Result<std::optional<ConnectorState>> update_state(const std::function<bool(ConnectorState&)>& change);
    // Direct access for readers that must hold the state lock across several lookups (the
    // policy lookup). Lock order: state, then registry, then a connector's own locks.
    runtime::Guarded<ConnectorState>& state() { return m_state; }

    // --- activity -----------------------------------------------------------------------------
    Result<std::optional<ConnectorActivity>> connector_activity(std::string_view id);
    // Stores the outcome; true when it differs from the stored one.
    Result<bool> store_connector_activity(std::string_view id, ConnectorActivity activity);
    // Logs a failure ("connector {} failed: {}" with the label), stores the outcome and, when it
    // changed, tells the host.
    Result<void> record_connector_activity(std::string_view id, std::string_view label, ConnectorActivity activity);
    Result<void> forget_connector_activity(std::string_view id);

    // --- operations ---------------------------------------------------------------------------
    Result<std::shared_ptr<ConnectorOperation>> connector_operation(std::string_view id);

    // --- host and gate ------------------------------------------------------------------------
    Result<void> install_registry_host(std::shared_ptr<RegistryHost> host);
    Result<void> install_approval_gate(std::shared_ptr<ApprovalGate> gate);
    Result<std::shared_ptr<RegistryHost>> registry_host();
    Result<std::shared_ptr<ApprovalGate>> approval_gate();
    // RegistryHost::persist_state when a host is installed, else nothing.
    Result<void> persist_registry_state(const ConnectorState& snapshot);
    // RegistryHost::connector_changed when a host is installed, else nothing.
    Result<void> notify_connector_changed(const std::string& id);

    // --- shared parts -------------------------------------------------------------------------
    ExposureTracker& exposure_tracker() { return m_exposure; }
    const std::shared_ptr<ResultStore>& result_store() const { return m_result_store; }

private:
    ConnectorState stamped(const ConnectorState& state) const;

    // Each part has its own named lock; a holder that failed leaves "{name} lock poisoned".
    // Locks are taken one at a time and never held across co_await or a call into a connector,
    // the host or the gate, except in these orders:
    //   state -> registry -> a connector's own locks (the policy lookup computes a definition
    //   fingerprint under the state read lock);
    //   registry -> activity (retiring everything at once).
    std::shared_ptr<ResultStore> m_result_store;
    runtime::Guarded<std::unordered_map<std::string, ConnectorEntry>> m_connectors{"registry"};
    runtime::Guarded<ConnectorState> m_state{"state"};
    runtime::Guarded<std::unordered_map<std::string, ConnectorActivity>> m_activity{"activity"};
    runtime::Guarded<std::unordered_map<std::string, std::shared_ptr<ConnectorOperation>>> m_operations{"operations"};
    runtime::Guarded<std::shared_ptr<ApprovalGate>> m_gate{"approval gate"};
    runtime::Guarded<std::shared_ptr<RegistryHost>> m_host{"host"};
    ExposureTracker m_exposure;
};

// The guarded connector call: fails with Retired when the entry was retired before the call
// starts (the flag is read once); otherwise Connector::call, or call_read_only for read-only
// runs. The entry is held until the call ends.
runtime::Task<ToolResult> guarded_connector_call(ConnectorEntry entry, std::string tool_name, json::Json input,
                                                 bool read_only);

// Unregisters the old entry with the new connector's id, awaits the close of its session, then
// registers the new connector and tells the host. Between the two the id is absent.
runtime::Task<Result<void>> replace_connector(std::shared_ptr<ToolRegistry> registry,
                                              std::shared_ptr<Connector> connector);

}  // namespace ovra::tools
