/*
 * Runs the update check, the prompt and the installation against an UpdateHost. A start function
 * claims the shared update_check_started flag, then run_update_check gets an offer (time-bounded
 * in the background, behind a loading dialog when interactive), show_update_prompt asks on the
 * main thread, and install_update either restarts or falls back to a failure message or a fresh
 * prompt. The flag stays set for the whole run: it is cleared when the run ends without an offer,
 * when an optional update is declined or fails, and it is never cleared on the required paths that
 * end in quitting.
 */
#include "updater/updater.hpp"

#include "common/log.hpp"
#include "dialog/loading.hpp"

namespace ovra::updater {

namespace {

// Every message of this flow goes to the one named logger.
auto updater_log() {
    return log::get("ovra_lib::updater");
}

// A whole number of seconds is written in seconds, so 3000 ms gives "3 seconds", while 2500 ms
// gives "2500 milliseconds".
std::string timed_out_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return "Startup update check timed out after " + std::to_string(limit.count() / 1000) + " seconds";
    return "Startup update check timed out after " + std::to_string(limit.count()) + " milliseconds";
}

// An empty result from with_timeout becomes the timed-out error. Otherwise the check's own result,
// success or error, passes through unchanged.
runtime::Task<Result<std::optional<UpdateOffer>>> bounded_check(std::shared_ptr<UpdateHost> host,
                                                                std::chrono::milliseconds limit) {
    auto check = host->check();
    auto result = co_await runtime::with_timeout(limit, std::move(check));
    if (!result) co_return fail(timed_out_text(limit));
    co_return std::move(*result);
}

// The loading dialog stays open during the check and is closed, and that close awaited, whatever
// the outcome, so the next message or prompt appears only after it is gone.
runtime::Task<Result<std::optional<UpdateOffer>>> check_with_loading_dialog(std::shared_ptr<UpdateHost> host) {
    auto loading =
        dialog::open_loading_dialog(host->dialogs(), "Checking for updates", "Looking for a newer version of Ovra…");
    auto check = host->check();
    auto result = co_await std::move(check);
    auto closing = loading.close();
    co_await std::move(closing);
    co_return result;
}

// Wraps run_update_check in background mode as a task that can be spawned; the context is moved
// into it.
runtime::Task<void> background_run(UpdateContext context) {
    auto run = run_update_check(std::move(context), true);
    co_await std::move(run);
}

// An install that cannot be replaced will fail the same way on every retry: say so once and,
// when the update is required, end the app instead of offering Retry again.
void show_not_replaceable(UpdateContext context, Release release, bool required, std::string text) {
    // For an optional update the flag is cleared so a later check can start, and the failure
    // dialog is shown.
    if (!required) {
        context.state->update_check_started = false;
        context.host->show_update_failed(text);
        return;
    }
    auto host = context.host;
    // For a required update the panel only informs, and the app quits whatever it returns; the
    // flag stays set, so no new check can start before the quit.
    dialog::post_modal([host, text = std::move(text), version = release.version] {
        (void)host->dialogs()->show_branded_panel(
            "Update required",
            text + "\n\nOvra " + version + " is required to continue. Install it the way this copy was installed.",
            std::nullopt);
        host->quit(0);
    });
}

}  // namespace

// There are three wordings. A required update after a failed install carries the error and offers
// Retry/Quit; a first required prompt offers Update/Quit; an optional one offers Update/Later.
// last_error is ignored when the update is not required.
PromptText update_prompt_text(const std::string& version, bool required, const std::optional<std::string>& last_error) {
    if (required && last_error)
        return {"Update required",
                *last_error + "\n\nOvra " + version + " is required to continue. Retry the update or quit.",
                {"Retry", "Quit"}};
    if (required)
        return {"Update required",
                "This version of Ovra is no longer supported. Update to Ovra " + version +
                    " to continue. Ovra will restart to finish installing.",
                {"Update", "Quit"}};
    return {"Update available",
            "Ovra " + version + " is available. Ovra will restart to finish installing.",
            {"Update", "Later"}};
}

void start_background_update_check(const UpdateContext& context, bool e2e_testing) {
    if (e2e_testing) return;
    // exchange tests and sets the flag in one step, so two starts at the same moment run just one
    // check.
    if (context.state->update_check_started.exchange(true)) return;
    runtime::spawn(background_run(context));
}

runtime::Task<void> start_interactive_update_check(UpdateContext context) {
    if (context.state->update_check_started.exchange(true)) co_return;
    auto run = run_update_check(std::move(context), false);
    co_await std::move(run);
}

// In background mode the check is bounded by startup_check_limit and stays silent; interactive
// mode shows a dialog for every outcome.
runtime::Task<void> run_update_check(UpdateContext context, bool background) {
    auto host = context.host;
    auto check =
        background ? bounded_check(host, context.timings.startup_check_limit) : check_with_loading_dialog(host);
    Result<std::optional<UpdateOffer>> result = co_await std::move(check);

    // An update counts as required only when the check succeeded with an offer marked required.
    bool required = result && *result && (*result)->required;
    // The background path shows the main window after any outcome except a required offer, which
    // keeps it hidden behind the prompt. A failure to show is only logged.
    if (background && !required) {
        auto show = [host] { return host->show_main_window(); };
        auto shown = co_await runtime::on_main(std::move(show));
        if (!shown) updater_log()->warn("Could not show main window after update check: {}", shown.error().message);
    }

    // On a failed check the flag is cleared either way: the background path only logs, and the
    // interactive path shows the failure dialog.
    if (!result) {
        context.state->update_check_started = false;
        if (background)
            updater_log()->warn("{}", result.error().message);
        else
            host->show_update_failed(result.error().message);
        co_return;
    }
    // With no offer, only the interactive path says the running version is up to date.
    if (!*result) {
        context.state->update_check_started = false;
        if (!background)
            dialog::post_branded_message(
                host->dialogs(),
                {"No updates available", "Ovra " + host->running_version() + " is up to date.", std::nullopt, true});
        co_return;
    }
    UpdateOffer offer = std::move(**result);
    // A required offer records update_required and hides the web windows on the main thread before
    // the prompt appears.
    if (offer.required) {
        context.state->update_required = true;
        auto hide = [host] { host->hide_web_windows(); };
        co_await runtime::on_main(std::move(hide));
    }
    show_update_prompt(std::move(context), std::move(offer.release), offer.required, std::nullopt);
}

void show_update_prompt(UpdateContext context, Release release, bool required, std::optional<std::string> last_error) {
    PromptText text = update_prompt_text(release.version, required, last_error);
    dialog::post_modal([context = std::move(context), release = std::move(release), required, text = std::move(text)] {
        bool install = context.host->dialogs()->show_branded_panel(text.title, text.message, text.buttons);
        // Choosing to install spawns the install with the flag still set. Declining a required
        // update quits, and declining an optional one frees the flag.
        if (install)
            runtime::spawn(install_update(context, release, required));
        else if (required)
            context.host->quit(0);
        else
            context.state->update_check_started = false;
    });
}

runtime::Task<void> install_update(UpdateContext context, Release release, bool required) {
    auto host = context.host;
    auto loading =
        dialog::open_loading_dialog(host->dialogs(), "Updating Ovra", "Downloading and installing the update…");
    auto install = host->install(release, context.timings.download_limit);
    auto installed = co_await std::move(install);
    auto closing = loading.close();
    co_await std::move(closing);

    // restart returns only on failure; that failure is recast as InstallFailure::failed so it
    // takes the paths below.
    if (installed) {
        auto restart = [host] { return host->restart(); };
        auto restarted = co_await runtime::on_main(std::move(restart));
        if (restarted) co_return;
        installed = std::unexpected(InstallError{InstallFailure::failed, restarted.error().message});
    }
    std::string text = "Update install failed: " + installed.error().message;
    updater_log()->warn("{}", text);
    // An install that cannot be replaced is handled by show_not_replaceable instead of a retry
    // prompt.
    if (installed.error().kind == InstallFailure::not_replaceable) {
        show_not_replaceable(std::move(context), std::move(release), required, std::move(text));
        co_return;
    }
    // A required update that failed otherwise is prompted again with the error text, which selects
    // the Retry/Quit wording.
    if (required) {
        show_update_prompt(std::move(context), std::move(release), true, std::move(text));
        co_return;
    }
    // An optional update that failed frees the flag and shows the failure dialog.
    context.state->update_check_started = false;
    host->show_update_failed(text);
}

}  // namespace ovra::updater
