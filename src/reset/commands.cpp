/*
 * Registers the reset_local_configuration command. The command looks up the ResetServices and
 * ActiveAccount states, then passes the caller's webview label and a live account-id getter to
 * reset_local_configuration.
 */
#include "reset/commands.hpp"

#include "account/active_account.hpp"
#include "reset/reset.hpp"

namespace ovra::reset {
namespace {

runtime::Task<core::CommandResult> run_reset_local_configuration(core::CommandContext call, json::Json args) {
    auto services = call.states ? call.states->try_get<ResetServices>() : nullptr;
    if (!services) co_return fail("state not managed for type ResetServices");
    auto account = call.states->try_get<account::ActiveAccount>();
    if (!account) co_return fail("state not managed for type ActiveAccount");
    // The getter is called again after the warning dialog, so it reads the active account at that
    // moment rather than an id saved up front.
    std::function<std::optional<std::string>()> active = [account] { return account->active_account_id(); };
    // Made in its own statement: g++ 12 destroys temporaries that share a full expression
    // with co_await twice.
    auto task = reset_local_configuration(call.webview_label, std::move(active), std::move(services));
    co_return co_await std::move(task);
}

const core::CommandRow kRows[] = {
    {"reset_local_configuration", nullptr, &run_reset_local_configuration},
};

}  // namespace

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::reset
