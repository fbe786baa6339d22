#pragma once

#include "common/error.hpp"
#include "core/command.hpp"
#include "runtime/task.hpp"
#include "shell/dialogs.hpp"
#include "tools/keychain/keychain_backend.hpp"
#include "tools/keychain/keychain_queue.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Reset of what this device keeps for one account: the settings page asks for it, the id
// goes into the marker "reset-pending" and the app restarts; the next start deletes the
// account's keyring items and its account folder before anything else uses them.
namespace ovra::reset {

namespace fs = std::filesystem;

inline constexpr const char* kMarkerName = "reset-pending";

// Where the reset looks and how it ends the process. The app uses the defaults; tests put
// folders, a fake keyring and recorders in their place.
struct ResetEnvironment {
    std::function<Result<fs::path>()> config_dir;
    tools::keychain::KeychainQueue* queue = nullptr;
    std::shared_ptr<tools::keychain::KeychainBackend> backend;
    // Ends the process with the status.
    std::function<void(int status)> exit;
    // Replaces the running app with a fresh start; returns only on failure.
    std::function<Result<void>()> restart;
};
ResetEnvironment default_reset_environment();

// Writes exactly the account id, no line end, replacing any earlier marker.
Result<void> write_pending_reset(const fs::path& marker, std::string_view account_id);
// A missing marker counts as removed; else "Could not remove pending reset request: {}".
Result<void> remove_pending_reset(const fs::path& config_dir);

// The folder of one account's files: the configuration folder, "accounts", the id (the
// same place as account::account_dir, for a configuration folder the caller chooses).
fs::path account_dir_in(const fs::path& config_dir, std::string_view account_id);

// The reset the marker asks for, without dialogs: false when none is pending, true when it
// was carried out, else the failure text. Blocks: keyring work runs on the blocking pool
// while this thread waits, holding the keychain queue. Never call it on a runtime worker.
Result<bool> run_pending_reset(const ResetEnvironment& env);

enum class AfterReset {
    proceed,  // nothing pending, or the reset is done: go on with the setup step
    stop,     // the reset failed and its dialog is up: end the setup step now
};

// The setup step's entry, on the main thread before any account state, connector or window
// exists. On failure it logs, posts the "Reset failed" dialog (whose answer goes to
// cancel_pending_reset) and answers stop.
AfterReset apply_pending_reset(shell::DialogService& dialogs, ResetEnvironment env = default_reset_environment());

// The answer to "Reset failed": retry exits with status 1 and keeps the marker; otherwise
// the marker goes and the app restarts.
void cancel_pending_reset(shell::DialogService& dialogs, bool retry, const ResetEnvironment& env);

// What the command needs besides the active account; the setup step registers it as an
// application state.
struct ResetServices {
    shell::DialogService* dialogs = nullptr;
    ResetEnvironment env = default_reset_environment();
};

// The body of `reset_local_configuration`: null when the user cancels; on success the
// process restarts and nothing is answered.
// `active_account_id` reads the active account afresh on each call.
runtime::Task<core::CommandResult> reset_local_configuration(
    std::string webview_label, std::function<std::optional<std::string>()> active_account_id,
    std::shared_ptr<ResetServices> services);

// Starts the app again in this process (exec of `executable`, by default this very program,
// with the same arguments), so the new start never races the old one for the single-instance
// name. Returns only on failure.
Result<void> restart_process(const std::string& executable = "/proc/self/exe");

}  // namespace ovra::reset
