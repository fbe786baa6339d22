/*
 * Links the tool registry to the rest of the app. StateAccountPort reads the active account from
 * the app's state registry. AppToolHost sends connector changes to the event sink and approval
 * requests to its event-driven gate, and saves connector state only for the account it serves. The
 * rebuild sets that account under the host's mutex. persist_state reads it back and checks it
 * against the port's active account before writing, so a snapshot taken during a switch is
 * dropped.
 */
#include "tools/rebuild/tool_host.hpp"

#include "account/active_account.hpp"
#include "common/log.hpp"
#include "tools/registry/connector_state.hpp"

namespace ovra::tools {

Result<std::string> require_active_account(const AccountPort& accounts) {
    auto id = accounts.active_account_id();
    if (!id) return fail("no account is signed in");
    return std::move(*id);
}

namespace {

class StateAccountPort : public AccountPort {
public:
    explicit StateAccountPort(shell::StateRegistry* states) : m_states(states) {}
    std::optional<std::string> active_account_id() const override {
        // A null states pointer and an unregistered ActiveAccount state both read as no account
        // signed in.
        auto active = m_states ? m_states->try_get<account::ActiveAccount>() : nullptr;
        return active ? active->active_account_id() : std::nullopt;
    }
    runtime::Task<Result<void>> report_active_account(std::string user_id) override {
        return account::report_active_account(m_states, std::move(user_id));
    }

private:
    shell::StateRegistry* m_states;
};

}  // namespace

std::shared_ptr<AccountPort> account_port_for(shell::StateRegistry* states) {
    return std::make_shared<StateAccountPort>(states);
}

void AppToolHost::persist_state(const ConnectorState& snapshot) {
    std::optional<std::string> served = served_account();
    // Empty once the rebuild has withdrawn the previous account, so nothing is written between a
    // withdrawal and the next registration.
    if (!served) return;
    // Without an account port the check is skipped and the snapshot goes to the served account's
    // file.
    if (m_accounts && m_accounts->active_account_id() != served) {
        log::get("ovra_lib::tools")->info("connector state of {} not saved: the account is no longer active", *served);
        return;
    }
    host_persist_state(served, snapshot);
}

void AppToolHost::connector_changed(const std::string& connector_id) {
    if (m_events) emit_connector_changed(*m_events, connector_id);
}

runtime::Task<ApprovalDecision> AppToolHost::request_approval(std::string connector_id, std::string tool_name,
                                                              json::Json input, std::optional<ApprovalReason> reason,
                                                              std::optional<std::string> conversation_id) {
    return m_gate.request_approval(std::move(connector_id), std::move(tool_name), std::move(input), std::move(reason),
                                   std::move(conversation_id));
}

void AppToolHost::set_served_account(std::optional<std::string> account_id) {
    std::lock_guard lock(m_mutex);
    m_served = std::move(account_id);
}

std::optional<std::string> AppToolHost::served_account() const {
    std::lock_guard lock(m_mutex);
    return m_served;
}

}  // namespace ovra::tools
