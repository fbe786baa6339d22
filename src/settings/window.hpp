#pragma once

// Settings show in a second web view layered over the main window's content, created on first
// use and then only hidden and shown, so the page keeps its state between openings.

#include "common/error.hpp"
#include "core/command.hpp"
#include "runtime/guarded.hpp"
#include "shell/application.hpp"
#include "shell/state_registry.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra::settings {

inline constexpr std::string_view kOverlayLabel = "settings-overlay";
inline constexpr std::string_view kOverlayPage = "ovra://localhost/settings.html";
inline constexpr std::string_view kShowTabEvent = "settings:show-tab";

// The last tab asked for, kept until the settings page takes it while it loads.
struct PendingSettingsTab {
    runtime::Guarded<std::optional<std::string>> tab{"pending settings tab", std::nullopt};
};

// Child web views layered over a window's whole content area. The window shell registers its
// implementation as an application state; tests pass a fake. Main thread only.
class OverlayHost {
public:
    virtual ~OverlayHost() = default;
    // Adds a web view over the window's content, following the window's size from then on.
    virtual Result<void> add_overlay(std::string_view window_label, const shell::WebViewOptions& webview) = 0;
    // Shows or hides one web view of a window (the main view or an overlay).
    virtual Result<void> set_webview_visible(std::string_view webview_label, bool visible) = 0;
    virtual Result<void> focus_webview(std::string_view webview_label) = 0;
    // Makes the overlay cover the window's content area again.
    virtual Result<void> fit_to_window(std::string_view webview_label, std::string_view window_label) = 0;
};

// open_settings_window, close_settings_window and take_pending_settings_tab.
std::span<const core::CommandRow> window_command_rows();

// Setup step: registers PendingSettingsTab (empty).
void install_settings_window(shell::StateRegistry& states);

// Shows settings over the main window, creating the overlay the first time. Nothing while an
// update is required. Main thread.
Result<void> open_settings_overlay(shell::StateRegistry& states);
// Keeps an existing overlay covering the main window. Main thread.
Result<void> resize_settings_overlay(shell::StateRegistry& states);

// The main window's handlers. A close request hides the window and keeps the app running;
// the return value is "keep the window" (always true). Main thread.
bool on_main_window_close_requested(shell::StateRegistry& states);
void on_main_window_resized(shell::StateRegistry& states);

}  // namespace ovra::settings
