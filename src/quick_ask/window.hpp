#pragma once

#include "common/error.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/state_registry.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace ovra::quick_ask {

inline constexpr std::string_view kLabel = "search";  // window and web view
inline constexpr std::string_view kTitle = "Search";
inline constexpr std::string_view kPage = "ovra://localhost/search.html";
inline constexpr int kWidth = 600;  // inner size, logical pixels
inline constexpr int kHeight = 102;
// The window's lower edge sits this far above the monitor's bottom, in physical pixels.
inline constexpr int kBottomGap = 150;

// What the shell reported, for the choice of the monitor; a query that failed is its error.
struct MonitorFacts {
    Result<std::vector<shell::ScreenRect>> monitors = std::vector<shell::ScreenRect>{};
    std::optional<shell::ScreenPoint> cursor;          // none: unknown
    std::optional<shell::ScreenRect> window_monitor;   // the quick-ask window's
    std::optional<shell::ScreenRect> visible_monitor;  // of another visible window of the app
    Result<std::optional<shell::ScreenRect>> primary = std::optional<shell::ScreenRect>{};
};

// The first rule that gives a monitor: the one under the cursor (left and top edges inside,
// right and bottom outside), the window's own, another visible window's, the primary one.
// Fails with the failing query's text, or "No monitors found".
Result<shell::ScreenRect> choose_monitor(const MonitorFacts& facts);

// Centred horizontally (truncating toward zero), the lower edge kBottomGap above the bottom.
shell::ScreenPoint place_on(const shell::ScreenRect& monitor, int window_width, int window_height);

// Creates the quick-ask window on first use, else brings it back and reveals its field; then
// places it on the monitor where the user works. Fails with "Update Ovra to continue" while an
// update is required. Main thread.
Result<void> show_quick_ask(shell::StateRegistry& states);

}  // namespace ovra::quick_ask
