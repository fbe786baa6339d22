#pragma once

#include <memory>

#include "shell/state_registry.hpp"
#include "tools/rebuild/tool_services.hpp"

namespace ovra::account {

// The tool system's view of the active account, backed by the ActiveAccount state.
class ActiveAccountPort : public tools::AccountPort {
public:
    // The registry lives as long as the app.
    explicit ActiveAccountPort(shell::StateRegistry* states) : m_states(states) {}
    std::optional<std::string> active_account_id() const override;
    runtime::Task<Result<void>> report_active_account(std::string user_id) override;

private:
    shell::StateRegistry* m_states;
};

}  // namespace ovra::account
