#include "browser_login/commands.hpp"

#include "browser_login/browser_login.hpp"
#include "common/log.hpp"

namespace ovra::browser_login {
namespace {

// "I've signed in" with a fork waiting for its callback: it goes to the web app now and stays
// pending, so the callback can still take it. False when nothing is pending. Main thread.
bool redeem_pending(shell::StateRegistry* states) {
    auto pending = states->try_get<PendingHandoff>();
    auto handoff = pending ? pending->copy() : std::nullopt;
    if (!handoff) return false;
    if (auto handed = hand_off_to_web_app(*states, *handoff); !handed)
        log::get("ovra_lib::browser_login")->error("{}", handed.error().message);
    return true;
}

// Answers once the browser has opened: a sign-in that could not start (no reserve, no browser)
// fails with the task's text, so the page does not wait for a browser that never came. A start
// slower than the bound answers null and goes on; the log and the web app tell the rest.
runtime::Task<core::CommandResult> start_browser_login(core::CommandContext call, json::Json args) {
    core::ArgReader reader(call.command, args);
    auto redeem = reader.boolean("redeem");
    if (!redeem) co_return std::unexpected(std::move(redeem.error()));
    shell::StateRegistry* states = call.states;
    if (!states) co_return fail("state not managed for type PendingHandoff");
    if (*redeem) {
        auto job = [states] { return redeem_pending(states); };
        // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
        auto redeeming = runtime::on_main(std::move(job));
        if (co_await std::move(redeeming)) co_return json::Json(nullptr);
    }
    auto services = states->try_get<BrowserLoginServices>();
    const runtime::Duration wait = services ? services->start_wait : BrowserLoginServices{}.start_wait;
    auto [sender, receiver] = runtime::OneShot<Result<void>>::channel();
    spawn_browser_login(*states, std::make_shared<StartOutcome>(std::move(sender)));
    auto waiting = runtime::with_timeout(wait, receiver.recv());
    auto outcome = co_await std::move(waiting);
    if (outcome && *outcome && !**outcome) co_return std::unexpected(std::move((**outcome).error()));
    co_return json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"start_browser_login", nullptr, start_browser_login},
};

}  // namespace

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::browser_login
