#pragma once

#include "common/error.hpp"
#include "config/app_context.hpp"
#include "config/permissions.hpp"
#include "shell/application.hpp"

#include <memory>

namespace ovra::app {

// The setup step: creates every application state, grants the hosted web app its capability
// and creates the main window, in this fixed order. Runs once on the main thread before any
// other application event; an error ends start-up.
Result<void> setup_app(shell::Application& app, std::shared_ptr<config::AppContext> context);

// The capability "web-app": the built-in "default" with the hosted web app's origin as its only
// remote URL, the main window as its only window, and not for local pages.
Result<config::Capability> web_app_capability(std::string_view service_url);

}  // namespace ovra::app
