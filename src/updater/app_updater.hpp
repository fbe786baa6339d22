#pragma once

#include "common/error.hpp"
#include "dialog/branded.hpp"
#include "updater/updater.hpp"

#include <memory>
#include <string>

namespace ovra::shell {
class Application;
class StateRegistry;
}  // namespace ovra::shell

namespace ovra::updater {

struct AppUpdaterSettings {
    std::string built_in_manifest_url;
    std::string pubkey;
    std::string running_version;
    UpdateTimings timings;
};

// Registers the updater (as shell::Updater) with the app's states and starts the start-up
// check, which shows the main window when it ends. Needs the UpdateState registered. Main
// thread, from the setup step.
void install_updater(shell::Application& app, std::shared_ptr<dialog::BrandedDialogs> dialogs,
                     AppUpdaterSettings settings);

// The menus' "Check for Updates". Any thread; returns at once.
void check_for_updates(shell::StateRegistry& states);

}  // namespace ovra::updater
