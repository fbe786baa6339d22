#pragma once

#include "common/error.hpp"
#include "shell/menu.hpp"
#include "shell/state_registry.hpp"

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

namespace ovra::shell {
class Application;
}

namespace ovra::tray {

inline constexpr std::string_view kTrayId = "ovra-tray";
// The folder beside the executable that holds the tray icon's hicolor theme.
inline constexpr std::string_view kIconFolder = "icons";

// What the menus do beyond showing windows, set at start-up. The updater and the branded
// dialogs are wired in by their owners; until then "about" shows a plain message and
// "check-updates" is logged.
struct TrayActions {
    std::function<void()> check_for_updates;
    std::function<void()> show_about;
    std::function<void()> quit;
};

// The five command items in the tray's order: show, settings, check-updates, about, quit.
std::span<const shell::MenuItem> command_items();
// The window's application menu: About, Check for Updates | Settings, Show App | Quit.
shell::WindowMenu window_menu(shell::StateRegistry& states);

// The handler of every menu event, from the window menu and the tray alike. Main thread.
void on_tray_menu_event(shell::StateRegistry& states, std::string_view id);

// Builds the tray icon and registers the default TrayActions (quit ends `app`). A desktop without
// a StatusNotifier host is logged once and is no error. Main thread.
Result<void> build_tray_menu(shell::Application& app);

// Registers the default TrayActions; owners of the updater and the branded dialogs replace its
// fields afterwards (main thread).
void register_tray_actions(shell::Application& app);

// Closes every connector session (each within `limit`), then ends the application with status 0;
// the exit handling ends the scheduler and every tool process group.
void quit_app(shell::Application& app, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace ovra::tray
