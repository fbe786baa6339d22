/*
 * Serves the web app's desktop notification commands and opens the desktop's notification
 * settings. Each command first checks that the caller is the main web view, then reads its
 * arguments. Permission comes from asking the notification service, on a blocking worker, whether
 * a server answers, and that answer alone decides granted or denied. Posting also requires the
 * userId to match the active account. Opening settings maps XDG_CURRENT_DESKTOP to a known program
 * and starts it through GIO in its own session.
 */
#include "notifications/notifications.hpp"

#include "account/account_id.hpp"
#include "account/active_account.hpp"
#include "common/log.hpp"
#include "main_window/main_window.hpp"
#include "shell/services.hpp"

#include <gio/gio.h>

#include <unistd.h>

#include <cstdlib>

namespace ovra::notifications {

namespace {

auto logger() {
    return log::get("ovra_lib::notifications");
}

// Reads the desktop afresh each time: the server may come and go.
runtime::Task<Result<NotificationPermission>> notification_settings_state(shell::StateRegistry* states) {
    // With no registered service the state is denied, not an error.
    auto service = states->try_get<shell::NotificationService>();
    bool answers = false;
    if (service) {
        // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
        auto asking = runtime::run_blocking([service] { return service->server_answers(); });
        answers = co_await std::move(asking);
    }
    logger()->info("desktop notification settings: authorization={}", answers ? "Authorized" : "Denied");
    co_return answers ? NotificationPermission::granted : NotificationPermission::denied;
}

// Nobody is ever asked: without a permission model the state is already the answer.
runtime::Task<Result<bool>> request_notification_authorization(shell::StateRegistry* states, bool) {
    // The second argument is ignored, so asking and merely checking give the same answer.
    auto reading = notification_settings_state(states);
    auto state = co_await std::move(reading);
    if (!state) co_return std::unexpected(state.error());
    co_return *state == NotificationPermission::granted;
}

runtime::Task<core::CommandResult> desktop_notification_show(core::CommandContext call, json::Json args) {
    // Checks run in order: caller, then title, body and userId, then account, then permission, so
    // a bad argument is reported before any permission refusal.
    if (auto caller = check_notification_caller(call.webview_label); !caller) co_return std::unexpected(caller.error());
    core::ArgReader reader(call.command, args);
    auto title = reader.text("title");
    if (!title) co_return std::unexpected(title.error());
    auto body = reader.text("body");
    if (!body) co_return std::unexpected(body.error());
    auto user = reader.text("userId");
    if (!user) co_return std::unexpected(user.error());

    // The userId must parse as an account id; a missing ActiveAccount state counts as no active
    // account, and the request fails with the mismatch message.
    auto requested = account::parse_account_id(*user);
    if (!requested) co_return std::unexpected(requested.error());
    std::optional<std::string> active;
    if (auto accounts = call.states->try_get<account::ActiveAccount>()) active = accounts->active_account_id();
    if (!active || *active != *requested) co_return fail("notification account does not match the active account");

    auto asking = request_notification_authorization(call.states, false);
    auto granted = co_await std::move(asking);
    if (!granted) co_return std::unexpected(granted.error());
    if (!*granted) co_return fail("desktop notifications are not permitted");

    // Looked up again because the permission check only yields a boolean; a missing service gives
    // the same text as a denial.
    auto service = call.states->try_get<shell::NotificationService>();
    if (!service) co_return fail("desktop notifications are not permitted");
    // The title and body are moved into the blocking job, so the posting runs off the calling
    // thread and they are not read here afterwards.
    auto posting = runtime::run_blocking(
        [service, title = std::move(*title), body = std::move(*body)] { return service->show(title, body); });
    auto shown = co_await std::move(posting);
    // The server's own message goes only to the log; the page gets a fixed text.
    if (!shown) {
        logger()->warn("the notification server refused a notification: {}", shown.error().message);
        co_return fail("the desktop rejected the notification request");
    }
    co_return json::Json(nullptr);
}

runtime::Task<core::CommandResult> desktop_notification_permission(core::CommandContext call, json::Json args) {
    if (auto caller = check_notification_caller(call.webview_label); !caller) co_return std::unexpected(caller.error());
    core::ArgReader reader(call.command, args);
    auto request = reader.boolean("request");
    if (!request) co_return std::unexpected(request.error());
    auto asking = request_notification_authorization(call.states, *request);
    auto granted = co_await std::move(asking);
    if (!granted) co_return std::unexpected(granted.error());
    co_return json::Json(*granted);
}

runtime::Task<core::CommandResult> desktop_notification_permission_state(core::CommandContext call, json::Json) {
    if (auto caller = check_notification_caller(call.webview_label); !caller) co_return std::unexpected(caller.error());
    auto reading = notification_settings_state(call.states);
    auto state = co_await std::move(reading);
    if (!state) co_return std::unexpected(state.error());
    // The page gets the word from permission_word; with the state reading above only "granted" or
    // "denied" can reach it.
    co_return json::Json(std::string(permission_word(*state)));
}

constexpr core::CommandRow kRows[] = {
    {"desktop_notification_show", nullptr, desktop_notification_show},
    {"desktop_notification_permission", nullptr, desktop_notification_permission},
    {"desktop_notification_permission_state", nullptr, desktop_notification_permission_state},
};

}  // namespace

std::string_view permission_word(NotificationPermission permission) {
    switch (permission) {
        case NotificationPermission::not_determined:
            return "not_determined";
        case NotificationPermission::granted:
            return "granted";
        case NotificationPermission::denied:
            // Breaks out to the shared return below, which also answers "denied" for any value
            // outside the enum.
            break;
    }
    return "denied";
}

Result<void> check_notification_caller(std::string_view webview_label) {
    // The label must equal main_window::kLabel exactly; every other web view is refused.
    if (webview_label != main_window::kLabel) return fail("notifications require the main webview");
    return {};
}

std::optional<std::vector<std::string>> notification_settings_command(std::string_view current_desktop) {
    // Walks the colon-separated list in order and answers for the first GNOME entry:
    // "ubuntu:GNOME" skips "ubuntu" and yields gnome-control-center notifications, while "" or
    // "KDE" yield nothing.
    while (!current_desktop.empty()) {
        auto colon = current_desktop.find(':');
        std::string_view name = current_desktop.substr(0, colon);
        if (name == "GNOME") return std::vector<std::string>{"gnome-control-center", "notifications"};
        // The last entry has no colon; without this break remove_prefix would get npos + 1, which
        // wraps to 0, and the loop would never end.
        if (colon == std::string_view::npos) break;
        current_desktop.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<void> open_notification_settings() {
    // An unset variable is treated as an empty list.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    auto command = notification_settings_command(desktop ? desktop : "");
    constexpr std::string_view kNone = "notification settings cannot be opened on this desktop";
    if (!command) return fail(std::string(kNone));
    // A known desktop whose program is not on PATH gets the same message as an unknown desktop;
    // the found path is freed after spawning.
    gchar* program = g_find_program_in_path(command->front().c_str());
    if (!program) return fail(std::string(kNone));
    // The settings program is the desktop's own and outlives the app, as a browser opened for a
    // link does; the arguments are fixed words, started without a shell.
    std::vector<const gchar*> argv{program};
    // argv[0] is the full path found above; the other words follow, and GIO needs the list to end
    // with a null pointer.
    for (std::size_t i = 1; i < command->size(); ++i) argv.push_back((*command)[i].c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    // A session of its own: the settings window stays when the app ends, like a browser opened
    // for a link.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { setsid(); }, nullptr, nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    // The launcher and the program path are released whether or not the spawn worked.
    g_object_unref(launcher);
    g_free(program);
    if (!process) {
        // The GError text is copied before the error is freed, since the message is owned by it.
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("could not open the notification settings: " + text);
    }
    // Only this reference is dropped; the child is not waited on.
    g_object_unref(process);
    return {};
}

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::notifications
