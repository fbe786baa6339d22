#pragma once

// What the application installs into the registry: where state changes are persisted and
// connector changes announced, and who asks the user for approval.

#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/exposure/exposure.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ovra::shell {
class EventSink;
}

namespace ovra::tools {

struct ConnectorState;

class RegistryHost {
public:
    virtual ~RegistryHost() = default;
    // Persists a whole snapshot ("connector_state.json" of the active account). Must not block:
    // the application's host hands the write to the blocking pool. Any thread.
    virtual void persist_state(const ConnectorState& snapshot) = 0;
    // Emits "connector:changed". Any thread.
    virtual void connector_changed(const std::string& connector_id) = 0;
};

enum class ApprovalDecision : std::uint8_t { Denied = 0, ApprovedOnce = 1, ApprovedAlways = 2 };

class ApprovalGate {
public:
    virtual ~ApprovalGate() = default;
    // Asks the user; never fails (a timeout is Denied). The caller keeps the gate alive until the
    // task ends.
    virtual runtime::Task<ApprovalDecision> request_approval(std::string connector_id, std::string tool_name,
                                                             json::Json input, std::optional<ApprovalReason> reason,
                                                             std::optional<std::string> conversation_id) = 0;
};

// The events of connector changes, to every window.
// "connector:changed" with the connector id as a JSON string.
void emit_connector_changed(shell::EventSink& events, const std::string& connector_id);
// "telemetry:connector" with {"action": "removed"|"added", "kind": "mcp"|"catalog"}.
void emit_connector_telemetry(shell::EventSink& events, bool removed, bool mcp);

// The application's side of persist_state: with an account signed in, writes its state file on
// the blocking pool and logs a failure as "failed to persist connector state: {}" (target
// ovra_lib::tools); with none, nothing.
void host_persist_state(const std::optional<std::string>& account_id, const ConnectorState& snapshot);

}  // namespace ovra::tools
