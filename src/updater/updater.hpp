#pragma once

// The update flow: the start-up and menu checks, the prompt, the installation and the gate.
// What it needs of the app (the feed, the installer, dialogs, windows, quitting) comes through
// UpdateHost, so the flow runs in tests against a small fake.

#include "common/error.hpp"
#include "core/update_state.hpp"
#include "dialog/branded.hpp"
#include "runtime/task.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ovra::updater {

struct UpdateTimings {
    std::chrono::milliseconds startup_check_limit{3'000};
    std::chrono::milliseconds download_limit{600'000};
};

class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    virtual std::string running_version() const = 0;
    virtual runtime::Task<Result<std::optional<UpdateOffer>>> check() = 0;
    // Download, signature check and switch to the new version.
    virtual runtime::Task<std::expected<void, InstallError>> install(Release release,
                                                                     std::chrono::milliseconds download_limit) = 0;
    // Starts the installed version in place of this process; returns only on failure. Main thread.
    virtual Result<void> restart() = 0;
    virtual std::shared_ptr<dialog::BrandedDialogs> dialogs() = 0;
    // The native "Update failed" error dialog; returns at once. Any thread.
    virtual void show_update_failed(const std::string& text) = 0;
    // Main thread.
    virtual Result<void> show_main_window() = 0;
    // Hides every window that shows a web view, ignoring failures. Main thread.
    virtual void hide_web_windows() = 0;
    // Ends the application with this status (its exit handling runs). Any thread.
    virtual void quit(int status) = 0;
};

struct UpdateContext {
    std::shared_ptr<UpdateHost> host;
    std::shared_ptr<core::UpdateState> state;
    UpdateTimings timings;
};

// The start-up check: nothing in end-to-end test mode or while a run is under way; otherwise
// a background check, bounded by startup_check_limit, that shows the main window when it
// ends unless the update it found is required.
void start_background_update_check(const UpdateContext& context, bool e2e_testing);

// The menus' "Check for Updates": nothing while a run is under way; otherwise a check with
// the loading dialog and a message for every outcome.
runtime::Task<void> start_interactive_update_check(UpdateContext context);

// One check with its dialogs; see start_background_update_check.
runtime::Task<void> run_update_check(UpdateContext context, bool background);

// Sends the update prompt to the main thread; returns at once.
void show_update_prompt(UpdateContext context, Release release, bool required, std::optional<std::string> last_error);

runtime::Task<void> install_update(UpdateContext context, Release release, bool required);

struct PromptText {
    std::string title;
    std::string message;
    dialog::ButtonPair buttons;
};
PromptText update_prompt_text(const std::string& version, bool required, const std::optional<std::string>& last_error);

}  // namespace ovra::updater
