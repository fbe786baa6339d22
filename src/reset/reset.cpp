/*
 * Resets one account's local configuration in two steps around a restart. The command path warns
 * the user, rechecks the active account, writes a marker file holding the account id into the
 * config folder, and restarts. On the next start, run_pending_reset reads the marker, deletes the
 * account's keychain items and its folder, then removes the marker. The marker goes only after
 * both deletes succeed, so any failure leaves it for another try. apply_pending_reset shows such
 * failures and lets the user retry on the next launch, or drop the marker and restart.
 */
#include "reset/reset.hpp"

#include "account/account_id.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace ovra::reset {
namespace {

using tools::keychain::FailureKind;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("ovra_lib::app");
}

std::string os_text(const std::error_code& code) {
    return files::os_error_text(code.value());
}

void flush_logs() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // std::fflush(nullptr) flushes every open C output stream; it runs after each spdlog logger
    // has flushed its sinks.
    std::fflush(nullptr);
}

// An item of this account: "connector:" + id + ":" + key. "connector:AB:k" and
// "connector:A" (no second colon) belong to nobody called "A".
bool belongs_to(const std::string& item_account, std::string_view account_id) {
    constexpr std::string_view prefix = "connector:";
    // 10 is the prefix's length, so shorter names fail before the prefix test. With id "A",
    // "connector:A:k" matches, because the text before the next colon is exactly "A".
    if (item_account.size() < 10 || !item_account.starts_with(prefix)) return false;
    auto rest = std::string_view(item_account).substr(prefix.size());
    auto colon = rest.find(':');
    return colon != std::string_view::npos && rest.substr(0, colon) == account_id;
}

// Runs on the blocking pool while the caller holds the keychain queue. Items deleted before
// a failure stay deleted.
Result<void> delete_account_items(tools::keychain::KeychainBackend& backend, const std::string& account_id) {
    auto listed = backend.list_accounts();
    if (!listed) {
        // When the listing reports ItemMissing, there is nothing to delete and the step succeeds.
        if (listed.error().kind == FailureKind::ItemMissing) return {};
        return fail("could not find account credentials: " + listed.error().system_text);
    }
    for (const auto& item : *listed) {
        // An item without an account attribute stops the whole delete, since it cannot be matched
        // to any account.
        if (!item) return fail("credential has no account attribute");
        if (!belongs_to(*item, account_id)) continue;
        auto removed = backend.remove(*item);
        // An item that is already gone when it is removed is not an error.
        if (!removed && removed.error().kind != FailureKind::ItemMissing)
            return fail("could not delete account credentials: " + removed.error().system_text);
    }
    return {};
}

Result<void> remove_account_dir(const fs::path& dir) {
    std::error_code ec;
    auto status = fs::symlink_status(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail("Could not inspect " + dir.string() + ": " + os_text(ec));
    }
    if (status.type() == fs::file_type::not_found) return {};
    // A link is removed as itself; what it points to is never touched.
    if (status.type() == fs::file_type::directory)
        fs::remove_all(dir, ec);
    else
        fs::remove(dir, ec);
    if (ec) return fail("Could not remove " + dir.string() + ": " + os_text(ec));
    return {};
}

void show_and_exit(shell::DialogService& dialogs, std::string title, std::string message, ResetEnvironment env) {
    shell::MessageDialog dialog{std::move(title), std::move(message), shell::DialogKind::error, {"OK"}};
    // Without a main window or tray nothing else could end the app: leave once it is read.
    dialogs.show(dialog, [env](int) { env.exit(1); });
}

// Built outside the coroutine: g++ 12 misplaces the initializer-list arrays of a braced
// aggregate that lives in a coroutine frame.
shell::MessageDialog reset_warning() {
    return shell::MessageDialog{
        "Reset account configuration?",
        "This resets tool permissions and removes connector configurations and saved credentials for your current "
        "account on this device. You\u2019ll need to reconnect your connectors.\n\nOvra will restart.",
        shell::DialogKind::warning,
        {"Reset and restart", "Cancel"}};
}

}  // namespace

ResetEnvironment default_reset_environment() {
    ResetEnvironment env;
    env.config_dir = []() -> Result<fs::path> { return core::config_dir(); };
    env.queue = &tools::keychain::keychain_queue();
    env.backend = tools::keychain::default_backend();
    // _exit skips destructors and atexit handlers and does not flush stdio. The logs are flushed
    // first so their last lines are not lost.
    env.exit = [](int status) {
        flush_logs();
        ::_exit(status);
    };
    env.restart = [] { return restart_process(); };
    return env;
}

Result<void> write_pending_reset(const fs::path& marker, std::string_view account_id) {
    return files::write_atomic(marker, account_id);
}

Result<void> remove_pending_reset(const fs::path& config_dir) {
    fs::path marker = config_dir / kMarkerName;
    // Unlinking a marker that is already missing counts as success, so cancelling twice, or after
    // a finished reset, does not fail.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return fail("Could not remove pending reset request: " + files::os_error_text(errno));
    return {};
}

fs::path account_dir_in(const fs::path& config_dir, std::string_view account_id) {
    return config_dir / "accounts" / std::string(account_id);
}

Result<bool> run_pending_reset(const ResetEnvironment& env) {
    OVRA_TRY(fs::path config_dir, env.config_dir());

    auto content = files::read_if_exists(config_dir / kMarkerName);
    if (!content) return fail("Could not read reset request: " + content.error().message);
    // With no marker, no reset is pending, and false tells the caller that nothing ran.
    if (!*content) return false;
    if (!utf8::is_valid(**content)) return fail("Could not read reset request: the file is not valid UTF-8");
    // Exactly as stored: a line end makes the id invalid rather than being trimmed away.
    auto account_id = account::parse_account_id(**content);
    if (!account_id) return fail("Invalid account in reset request: " + account_id.error().message);

    std::error_code ec;
    // A missing accounts folder is fine, because remove_account_dir later finds nothing to remove.
    auto accounts = fs::symlink_status(config_dir / "accounts", ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail("Could not inspect accounts directory: " + os_text(ec));
    // A linked accounts folder is refused, so the removal below never passes through it into
    // another tree.
    if (!ec && accounts.type() == fs::file_type::symlink)
        return fail("Cannot reset configuration through a linked accounts directory");

    {
        // Nothing else uses the keyring this early, so the wait is short; the queue still
        // keeps any other keyring job from running between the deletes.
        auto guard = env.queue->acquire_blocking();
        auto backend = env.backend;
        std::string id = *account_id;
        // The backend pointer and the id are captured by value, so the job holds them on the
        // blocking pool while this thread waits in block_on. The guard is released at the end of
        // this block, before any file is touched.
        auto deleted =
            runtime::block_on(runtime::run_blocking([backend, id] { return delete_account_items(*backend, id); }));
        if (!deleted) return std::unexpected(std::move(deleted.error()));
    }

    // Keychain items are deleted before the folder. If the folder removal fails, the marker stays
    // and the next start repeats both steps, and the keychain step then finds nothing left to
    // delete.
    if (auto removed = remove_account_dir(account_dir_in(config_dir, *account_id)); !removed)
        return std::unexpected(std::move(removed.error()));
    // The marker is removed last, so true means every step of the reset is done.
    if (auto removed = remove_pending_reset(config_dir); !removed) return std::unexpected(std::move(removed.error()));
    return true;
}

AfterReset apply_pending_reset(shell::DialogService& dialogs, ResetEnvironment env) {
    auto outcome = run_pending_reset(env);
    if (outcome) return AfterReset::proceed;

    const std::string& text = outcome.error().message;
    logger()->error("local configuration reset failed: {}", text);
    shell::MessageDialog dialog{
        "Reset failed",
        "Could not reset local configuration: " + text +
            "\n\nRetry later closes Ovra and retries the reset on the next launch. Cancel reset reopens Ovra without "
            "retrying. Changes already made will remain.",
        shell::DialogKind::error,
        {"Retry later", "Cancel reset"}};
    shell::DialogService* service = &dialogs;
    // The dialog answers later through the callback, so the callback keeps a pointer to the
    // service and its own copy of env. Returning stop tells the caller not to carry on the start
    // in the meantime.
    dialogs.show(dialog, [service, env](int answer) { cancel_pending_reset(*service, answer == 0, env); });
    return AfterReset::stop;
}

void cancel_pending_reset(shell::DialogService& dialogs, bool retry, const ResetEnvironment& env) {
    if (retry) {
        // Retry later: exiting keeps the marker, so the next launch runs the reset again.
        env.exit(1);
        return;
    }
    auto config_dir = env.config_dir();
    auto removed = config_dir ? remove_pending_reset(*config_dir) : Result<void>(std::unexpected(config_dir.error()));
    if (!removed) {
        logger()->error("could not cancel local configuration reset: {}", removed.error().message);
        show_and_exit(dialogs, "Could not cancel reset", removed.error().message, env);
        return;
    }
    // The app restarts only after the marker is gone, so the new process starts with no pending
    // reset.
    auto restarted = env.restart();
    if (!restarted) {
        logger()->error("could not restart after cancelling the reset: {}", restarted.error().message);
        show_and_exit(dialogs, "Could not restart Ovra", restarted.error().message, env);
    }
}

runtime::Task<core::CommandResult> reset_local_configuration(
    std::string webview_label, std::function<std::optional<std::string>()> active_account_id,
    std::shared_ptr<ResetServices> services) {
    // Only the settings overlay may start a reset; other webviews get an error.
    if (webview_label != "settings-overlay") co_return fail("Local configuration can only be reset from Settings");
    auto account_id = active_account_id();
    if (!account_id) co_return fail("Sign in to reset account configuration");

    shell::MessageDialog warning = reset_warning();
    shell::DialogService* dialogs = services->dialogs;
    std::optional<int> answer;
    std::string show_error;
    // Any exception from showing the dialog, including a missing dialog service, becomes the error
    // text below.
    try {
        if (!dialogs) throw std::runtime_error("no dialog service");
        // The job and its task are named: g++ 12 destroys temporaries that share a full
        // expression with co_await twice.
        auto ask = [dialogs, warning] { return dialogs->show_blocking(warning); };
        auto task = runtime::run_blocking(std::move(ask));
        answer = co_await std::move(task);
    } catch (const std::exception& e) {
        show_error = e.what();
    }
    if (!answer) co_return fail("Could not show reset warning: " + show_error);
    // Button 0 is "Reset and restart". Cancel, or any other answer, ends with a null result and
    // nothing changed.
    if (*answer != 0) co_return json::Json(nullptr);

    auto now = active_account_id();
    // The active account may change while the warning is open. The marker must name the account
    // the user agreed to reset.
    if (!now || *now != *account_id) co_return fail("The active account changed. Please try resetting again.");

    auto config_dir = services->env.config_dir();
    if (!config_dir) co_return std::unexpected(std::move(config_dir.error()));
    // The folder is created first, so writing the marker does not fail on a missing config folder.
    auto prepared = files::create_dirs(*config_dir);
    if (!prepared) co_return fail("Could not prepare reset: " + prepared.error().message);
    // The marker holds only the account id, which run_pending_reset parses exactly as stored on
    // the next start.
    auto written = write_pending_reset(*config_dir / kMarkerName, *account_id);
    if (!written) co_return fail("Could not schedule reset: " + written.error().message);

    logger()->info("local configuration reset scheduled; restarting");
    auto restarted = services->env.restart();
    // Only a failed restart comes back; the marker stays, so the next start still resets.
    co_return fail("Could not restart Ovra: " +
                   (restarted ? std::string("restart returned") : restarted.error().message));
}

}  // namespace ovra::reset
