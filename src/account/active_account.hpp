#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "shell/state_registry.hpp"

namespace ovra::account {

using AccountId = std::string;

// The label of the main window's web view, the only one that may report the account.
inline constexpr std::string_view kMainWebviewLabel = "ovra-window";

// Which account the native side works for: one per process, registered empty by the setup
// step and looked up by type. Any thread.
class ActiveAccount {
public:
    using Receiver = runtime::Watch<std::optional<AccountId>>::Receiver;

    std::optional<AccountId> active_account_id() const { return m_value.borrow(); }
    // The current account, or "no account is signed in".
    Result<AccountId> require_active_account() const;
    // Replaces the value when it differs and wakes every receiver; true when it changed.
    // Only a change of account (and the end-to-end start) writes it.
    bool set_active_account_if_changed(std::optional<AccountId> value);
    // A receiver that sees every change made after this call.
    Receiver subscribe() const { return m_value.subscribe(); }

    // Account changes run one at a time: the value switch and its effects happen under this
    // turn, so a quick A→B→A cannot leave B's connectors built after A's. Cancellable.
    class ChangeTurn {
    public:
        ChangeTurn(ChangeTurn&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        ChangeTurn& operator=(ChangeTurn&&) = delete;
        ~ChangeTurn();

    private:
        friend class ActiveAccount;
        explicit ChangeTurn(ActiveAccount* owner) : m_owner(owner) {}
        ActiveAccount* m_owner;
    };
    runtime::Task<ChangeTurn> take_change_turn();

private:
    runtime::Watch<std::optional<AccountId>> m_value{std::nullopt};
    std::mutex m_turn_mutex;
    bool m_turn_taken = false;
    runtime::Notify m_turn_released;
};

// What a change of account sets off besides the value itself. The owners of the browser
// sign-in, the skill cache and the tool registry fill in theirs when the app starts; a hook
// left empty is skipped. `rebuild_connectors` must not be a capturing coroutine lambda: wrap
// a free coroutine function instead.
struct AccountHooks {
    std::function<void()> discard_pending_handoff;
    std::function<void(std::optional<AccountId>)> clear_skill_runtime_cache;
    std::function<runtime::Task<void>(std::optional<AccountId>)> rebuild_connectors;
};

// Makes the value active and, when it changed, runs the effects in order: a pending browser
// sign-in is dropped (only for a new account, not for a clear), the skill cache is switched,
// the change is logged and the connectors are rebuilt. Does nothing in end-to-end test mode or
// before the state is registered. Never fails.
runtime::Task<void> apply_active_account(shell::StateRegistry* states, std::optional<AccountId> account);

// The page reports the account it acts for. An invalid id clears the active account and its
// validation error is answered.
runtime::Task<Result<void>> report_active_account(shell::StateRegistry* states, std::string text);

// The pre-step of every account-scoped command: a given userId is reported (an error ends
// the command); without one the active account stays as it is.
runtime::Task<Result<void>> report_user_id(shell::StateRegistry* states, std::optional<std::string> user_id);

// Starts a clear of the account as a task of its own (the web app signed out).
void end_account_session(shell::StateRegistry* states);

// End-to-end test mode: the fixed account "e2e-test-account" becomes active without effects.
void activate_e2e_account(shell::StateRegistry& states);

// Passes only for "ovra-window"; otherwise "only the main webview may report the account,
// not \"{label}\"".
Result<void> require_main_webview(std::string_view webview_label);

// The app's configuration folder, and the folder of one (already valid) account in it.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> account_dir(std::string_view account_id);

}  // namespace ovra::account
