/*
 * Exposes the account state to the page as three commands: setting and clearing are awaited tasks
 * that only the main webview may call, while the signed-in check answers inline with a boolean.
 */
#include "account/commands.hpp"

#include "account/active_account.hpp"

namespace ovra::account {
namespace {

runtime::Task<core::CommandResult> set_active_account(core::CommandContext call, json::Json args) {
    // userId is read before the webview check, so a call without it fails on the argument whatever
    // webview it came from.
    core::ArgReader reader(call.command, args);
    auto user_id = reader.text("userId");
    if (!user_id) co_return std::unexpected(std::move(user_id.error()));
    if (auto allowed = require_main_webview(call.webview_label); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto report = report_active_account(call.states, std::move(*user_id));
    auto reported = co_await std::move(report);
    if (!reported) co_return std::unexpected(std::move(reported.error()));
    co_return json::Json(nullptr);
}

runtime::Task<core::CommandResult> clear_active_account(core::CommandContext call, json::Json args) {
    if (auto allowed = require_main_webview(call.webview_label); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto clear = apply_active_account(call.states, std::nullopt);
    co_await std::move(clear);
    co_return json::Json(nullptr);
}

core::CommandResult is_account_signed_in(const core::CommandContext& call, const json::Json& args) {
    // Without a registry the answer is an error rather than false.
    if (!call.states) return fail("state not managed for type ActiveAccount");
    OVRA_TRY(auto active, call.states->get<ActiveAccount>());
    return json::Json(active->active_account_id().has_value());
}

// Inline handlers sit in the second slot and task handlers in the third; the unused slot is null.
constexpr core::CommandRow kRows[] = {
    {"set_active_account", nullptr, set_active_account},
    {"clear_active_account", nullptr, clear_active_account},
    {"is_account_signed_in", is_account_signed_in, nullptr},
};

}  // namespace

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::account
