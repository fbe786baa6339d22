#include "browser_login/commands.hpp"

#include "browser_login/browser_login.hpp"
#include "common/log.hpp"

namespace ovra::browser_login {
namespace {

// Answers null at once; how the sign-in goes is told by the log and by the web app.
core::CommandResult start_browser_login(const core::CommandContext& call, const json::Json& args) {
    core::ArgReader reader(call.command, args);
    OVRA_TRY(bool redeem, reader.boolean("redeem"));
    if (!call.states) return fail("state not managed for type PendingHandoff");
    if (redeem) {
        // "I've signed in": hand the fork that is waiting for its callback to the web app now.
        // It stays pending, so the callback can still take it.
        auto pending = call.states->try_get<PendingHandoff>();
        if (auto handoff = pending ? pending->copy() : std::nullopt) {
            if (auto handed = hand_off_to_web_app(*call.states, *handoff); !handed)
                log::get("ovra_lib::browser_login")->error("{}", handed.error().message);
            return json::Json(nullptr);
        }
    }
    spawn_browser_login(*call.states);
    return json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"start_browser_login", start_browser_login, nullptr},
};

}  // namespace

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::browser_login
