#pragma once

// The application's one object behind the registry's host and approval-gate slots.

#include "runtime/task.hpp"
#include "shell/event_sink.hpp"
#include "tools/approvals/approval_gate.hpp"
#include "tools/rebuild/tool_services.hpp"
#include "tools/registry/registry_host.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ovra::tools {

class AppToolHost : public RegistryHost, public ApprovalGate {
public:
    AppToolHost(std::shared_ptr<shell::EventSink> events, std::shared_ptr<AccountPort> accounts,
                std::optional<runtime::Duration> approval_wait = std::nullopt)
        : m_events(std::move(events)), m_accounts(std::move(accounts)), m_gate(m_events, approval_wait) {}

    // Writes the snapshot to the state file of the account whose state the registry holds, and
    // only while that account is still the active one: a snapshot taken for one account never
    // lands in another account's file while an account switch is under way.
    void persist_state(const ConnectorState& snapshot) override;
    void connector_changed(const std::string& connector_id) override;
    runtime::Task<ApprovalDecision> request_approval(std::string connector_id, std::string tool_name, json::Json input,
                                                     std::optional<ApprovalReason> reason,
                                                     std::optional<std::string> conversation_id) override;

    // Set by the rebuild: the account whose connectors and state the registry now holds.
    void set_served_account(std::optional<std::string> account_id);
    std::optional<std::string> served_account() const;

private:
    std::shared_ptr<shell::EventSink> m_events;
    std::shared_ptr<AccountPort> m_accounts;
    approvals::EventApprovalGate m_gate;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_served;
};

}  // namespace ovra::tools
