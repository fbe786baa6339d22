/*
 * Keeps the process's active account and carries out account changes. A change takes the single
 * change turn, switches the watched value and, only when the value really changed, runs the
 * registered hooks in order, holding the turn until the connector rebuild has finished. Page
 * reports are validated first, and a rejected id clears the account. End-to-end mode writes its
 * fixed id directly and skips both the turn and the hooks.
 */
#include "account/active_account.hpp"

#include "account/account_id.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "runtime/task.hpp"

namespace ovra::account {
namespace {

auto logger() {
    return log::get("ovra_lib::account");
}

constexpr std::string_view kE2eAccount = "e2e-test-account";

}  // namespace

Result<AccountId> ActiveAccount::require_active_account() const {
    auto value = active_account_id();
    if (!value) return fail("no account is signed in");
    return std::move(*value);
}

bool ActiveAccount::set_active_account_if_changed(std::optional<AccountId> value) {
    return m_value.send_if_changed(std::move(value));
}

// A moved-from turn has a null owner and releases nothing, so only the last holder frees the turn;
// waiters are woken after the mutex is dropped.
ActiveAccount::ChangeTurn::~ChangeTurn() {
    if (!m_owner) return;
    {
        std::lock_guard lock(m_owner->m_turn_mutex);
        m_owner->m_turn_taken = false;
    }
    m_owner->m_turn_released.notify_all();
}

runtime::Task<ActiveAccount::ChangeTurn> ActiveAccount::take_change_turn() {
    for (;;) {
        // The generation is read before the flag is checked, so a release that lands between the
        // check and the wait still wakes this loop instead of being missed.
        auto seen = m_turn_released.generation();
        {
            std::lock_guard lock(m_turn_mutex);
            if (!m_turn_taken) {
                m_turn_taken = true;
                co_return ChangeTurn(this);
            }
        }
        co_await m_turn_released.wait_past(seen);
    }
}

runtime::Task<void> apply_active_account(shell::StateRegistry* states, std::optional<AccountId> account) {
    if (core::e2e_testing_enabled() || !states) co_return;
    auto active = states->try_get<ActiveAccount>();
    if (!active) co_return;

    // The turn lives until this coroutine ends, so the hooks and the awaited rebuild below all
    // finish before the next change may switch the value.
    auto turn = co_await active->take_change_turn();
    // An unchanged value, such as a repeated report of the same id, runs no hooks.
    if (!active->set_active_account_if_changed(account)) co_return;

    auto hooks = states->try_get<AccountHooks>();
    if (account && hooks && hooks->discard_pending_handoff) hooks->discard_pending_handoff();
    if (hooks && hooks->clear_skill_runtime_cache) hooks->clear_skill_runtime_cache(account);
    if (account) {
        logger()->info("active account is now {}", *account);
    } else {
        logger()->info("active account cleared");
    }
    if (hooks && hooks->rebuild_connectors) {
        auto rebuild = hooks->rebuild_connectors(account);
        co_await std::move(rebuild);
    }
}

runtime::Task<Result<void>> report_active_account(shell::StateRegistry* states, std::string text) {
    auto parsed = parse_account_id(text);
    if (!parsed) {
        logger()->warn("rejected a reported account: {}", parsed.error().message);
        auto clear = apply_active_account(states, std::nullopt);
        co_await std::move(clear);
        co_return std::unexpected(std::move(parsed.error()));
    }
    auto apply = apply_active_account(states, std::move(*parsed));
    co_await std::move(apply);
    co_return Result<void>();
}

runtime::Task<Result<void>> report_user_id(shell::StateRegistry* states, std::optional<std::string> user_id) {
    if (!user_id) co_return Result<void>();
    auto report = report_active_account(states, std::move(*user_id));
    co_return co_await std::move(report);
}

// Returns at once; the clear runs later on the runtime, so the account may still be active right
// after this call.
void end_account_session(shell::StateRegistry* states) {
    runtime::spawn(apply_active_account(states, std::nullopt));
}

void activate_e2e_account(shell::StateRegistry& states) {
    auto active = states.try_get<ActiveAccount>();
    if (!active) return;
    auto id = parse_account_id(kE2eAccount);
    if (!id) {
        logger()->error("e2e account is not usable: {}", id.error().message);
        return;
    }
    // Written directly: apply_active_account returns early in this mode, so no turn is taken and
    // no hook runs.
    active->set_active_account_if_changed(std::move(*id));
    logger()->info("e2e testing: acting as {}", kE2eAccount);
}

Result<void> require_main_webview(std::string_view webview_label) {
    if (webview_label == kMainWebviewLabel) return {};
    auto quoted = utf8::debug_quote(webview_label);
    logger()->warn("refused an account report from webview {}", quoted);
    return fail("only the main webview may report the account, not " + quoted);
}

Result<std::filesystem::path> app_config_dir() {
    return core::config_dir();
}

Result<std::filesystem::path> account_dir(std::string_view account_id) {
    // The id becomes one path component; ids that passed parse_account_id hold only letters,
    // digits, '-', '=' and '_', so they carry no separator or dot.
    OVRA_TRY(auto config, app_config_dir());
    return config / "accounts" / std::string(account_id);
}

}  // namespace ovra::account
