/*
 * Bridges the tool system to the ActiveAccount state; a null registry or a missing state reads as
 * no account, and reports take the page's validation path.
 */
#include "account/account_port.hpp"

#include "account/active_account.hpp"

namespace ovra::account {

std::optional<std::string> ActiveAccountPort::active_account_id() const {
    auto active = m_states ? m_states->try_get<ActiveAccount>() : nullptr;
    return active ? active->active_account_id() : std::nullopt;
}

runtime::Task<Result<void>> ActiveAccountPort::report_active_account(std::string user_id) {
    return account::report_active_account(m_states, std::move(user_id));
}

}  // namespace ovra::account
