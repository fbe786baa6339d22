#pragma once

#include "common/error.hpp"
#include "shell/application.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::shell {

// Positions and sizes in physical pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};
struct ScreenPoint {
    int x = 0, y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// What the desktop integrations need of windows beyond WindowHost: scripts in a web view, the
// floating quick-ask window and the monitors. Registered by the GTK application as a state; tests
// pass a fake. Main thread only.
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;

    // Starts the script in the web view; fails when the view does not exist.
    virtual Result<void> evaluate_script(std::string_view webview_label, const std::string& script) = 0;

    // A borderless window with a transparent background, above all others, visible and focused.
    virtual Result<void> create_floating_window(const WindowOptions& options) = 0;
    virtual Result<bool> is_minimized(std::string_view window_label) const = 0;
    virtual Result<void> focus_webview(std::string_view webview_label) = 0;
    virtual Result<void> set_always_on_top(std::string_view window_label) = 0;
    virtual Result<ScreenRect> outer_rect(std::string_view window_label) const = 0;
    virtual Result<void> move(std::string_view window_label, ScreenPoint position) = 0;
    // Labels of the application's windows, in the order they were created.
    virtual std::vector<std::string> window_labels() const = 0;

    virtual Result<std::vector<ScreenRect>> monitors() const = 0;
    virtual Result<ScreenPoint> cursor_position() const = 0;
    virtual Result<ScreenRect> monitor_of(std::string_view window_label) const = 0;
    virtual Result<std::optional<ScreenRect>> primary_monitor() const = 0;
};

}  // namespace ovra::shell
