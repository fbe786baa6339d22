#pragma once

#include "common/error.hpp"
#include "config/app_context.hpp"
#include "config/permissions.hpp"
#include "shell/application.hpp"

#include <future>
#include <memory>

namespace ovra::app {

// The setup step: creates every application state, grants the hosted web app its capability
// and creates the main window, in this fixed order. Runs once on the main thread before any
// other application event; an error ends start-up. `secure_storage` is the keyring probe when it
// was started earlier (see start_secure_storage_probe); without it the step probes itself.
Result<void> setup_app(shell::Application& app, std::shared_ptr<config::AppContext> context,
                       std::shared_future<bool> secure_storage = {});

// Starts the keyring probe on the runtime and answers its result. The probe is a D-Bus round
// trip with nothing of the window shell involved, so start-up runs it while the shell registers
// and builds the web engine instead of waiting for it on the main thread.
std::shared_future<bool> start_secure_storage_probe();

// The capability "web-app": the built-in "default" with the hosted web app's origin as its only
// remote URL, the main window as its only window, and not for local pages.
Result<config::Capability> web_app_capability(std::string_view service_url);

}  // namespace ovra::app
