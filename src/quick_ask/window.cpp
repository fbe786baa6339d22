/*
 * Opens or restores the floating quick-ask window and places it near the bottom of the monitor the
 * user is working on. show_quick_ask first refuses while an update is required. It then either
 * creates the window from window_options or restores an existing one through bring_back. Next it
 * gathers monitor facts from the desktop, lets choose_monitor pick a screen and has place_on
 * compute the position. Before all this it records whether the main window was hidden, so that it
 * can hide it again as the last step.
 */
#include "quick_ask/window.hpp"

#include "common/log.hpp"
#include "core/update_state.hpp"
#include "main_window/main_window.hpp"
#include "shell/window_host.hpp"

namespace ovra::quick_ask {

namespace {

auto logger() {
    return log::get("ovra_lib::quick_ask::window");
}

shell::WindowOptions window_options() {
    shell::WindowOptions options;
    options.label = std::string(kLabel);
    options.title = std::string(kTitle);
    options.width = kWidth;
    options.height = kHeight;
    options.webview.label = std::string(kLabel);
    options.webview.url = std::string(kPage);
    // The pill shows our own page only; nothing it holds may lead elsewhere.
    options.webview.on_navigation = [](const std::string& url) { return url == kPage; };
    // New-window requests are refused for every URL.
    options.webview.on_new_window = [](const std::string&) { return false; };
    return options;
}

Result<void> bring_back(shell::WindowHost& windows, shell::DesktopWindows& desktop) {
    // Show, unminimize and focus run in that order, and the first failure is returned at once. The
    // two later steps only log a warning, since the window is already up by then.
    if (auto step = windows.show(kLabel); !step) return step;
    if (auto step = windows.unminimize(kLabel); !step) return step;
    if (auto step = windows.focus(kLabel); !step) return step;
    if (auto focused = desktop.focus_webview(kLabel); !focused)
        logger()->warn("could not focus the quick-ask webview: {}", focused.error().message);
    // The optional call does nothing when the page has not defined the function.
    if (auto revealed = desktop.evaluate_script(kLabel, "window.__ovraRevealSearch?.()"); !revealed)
        logger()->warn("could not reveal the quick-ask field: {}", revealed.error().message);
    return {};
}

// A failed cursor or monitor_of query leaves its field empty. The monitor list and primary queries
// keep their errors for choose_monitor.
MonitorFacts gather(shell::WindowHost& windows, shell::DesktopWindows& desktop) {
    MonitorFacts facts;
    facts.monitors = desktop.monitors();
    if (auto cursor = desktop.cursor_position()) facts.cursor = *cursor;
    if (auto own = desktop.monitor_of(kLabel)) facts.window_monitor = *own;
    for (const auto& label : desktop.window_labels()) {
        // Takes the first other visible window, in window_labels order, whose monitor is known.
        if (label == kLabel || !windows.is_visible(label)) continue;
        if (auto other = desktop.monitor_of(label)) {
            facts.visible_monitor = *other;
            break;
        }
    }
    facts.primary = desktop.primary_monitor();
    return facts;
}

}  // namespace

Result<shell::ScreenRect> choose_monitor(const MonitorFacts& facts) {
    // With a known cursor, a failed monitor list is an error at once, even though later rules
    // might answer. A cursor outside every monitor falls through to the next rule.
    if (facts.cursor) {
        if (!facts.monitors) return std::unexpected(facts.monitors.error());
        for (const auto& m : *facts.monitors) {
            const auto& c = *facts.cursor;
            // Half-open bounds: on a monitor at x 0 with width 1920, a cursor at x 1919 is inside,
            // and one at 1920 is not.
            if (m.x <= c.x && c.x < m.x + m.width && m.y <= c.y && c.y < m.y + m.height) return m;
        }
    }
    if (facts.window_monitor) return *facts.window_monitor;
    if (facts.visible_monitor) return *facts.visible_monitor;
    // A failed primary query becomes the error only after every other rule gave nothing. An empty
    // answer means no primary monitor exists.
    if (!facts.primary) return std::unexpected(facts.primary.error());
    if (*facts.primary) return **facts.primary;
    return fail("No monitors found");
}

// For a 1920x1080 monitor at the origin and a 600x102 window, x = 1320 / 2 = 660 and y = 1080 -
// 102 - 150 = 828. A window one pixel wider than the monitor gives -1 / 2 = 0, not -1.
shell::ScreenPoint place_on(const shell::ScreenRect& monitor, int window_width, int window_height) {
    // Integer division in C++ truncates toward zero, as the placement asks.
    return {monitor.x + (monitor.width - window_width) / 2, monitor.y + monitor.height - window_height - kBottomGap};
}

Result<void> show_quick_ask(shell::StateRegistry& states) {
    // A missing UpdateState counts as no update being required.
    if (auto update = states.try_get<core::UpdateState>();
        update && update->update_required.load(std::memory_order_relaxed))
        return fail("Update Ovra to continue");
    OVRA_TRY(auto windows, states.get<shell::WindowHost>());
    OVRA_TRY(auto desktop, states.get<shell::DesktopWindows>());

    // A main window that the user put away stays away; showing the pill must not bring it up.
    bool hide_main_again = false;
    // A visible main window needs nothing. One that exists but is hidden is hidden again
    // afterwards, unless it is merely minimized; a failed minimized query also counts as hidden.
    // With no main window nothing happens.
    if (windows->has_window(main_window::kLabel) && windows->is_visible(main_window::kLabel)) {
        hide_main_again = false;
    } else if (windows->has_window(main_window::kLabel)) {
        auto minimized = desktop->is_minimized(main_window::kLabel);
        hide_main_again = !(minimized && *minimized);
    }

    if (windows->has_window(kLabel)) {
        if (auto back = bring_back(*windows, *desktop); !back) return back;
    } else if (auto created = desktop->create_floating_window(window_options()); !created) {
        return created;
    }

    // Measured only once the window exists, using its outer rectangle rather than the kWidth by
    // kHeight inner size.
    OVRA_TRY(shell::ScreenRect monitor, choose_monitor(gather(*windows, *desktop)));
    OVRA_TRY(shell::ScreenRect outer, desktop->outer_rect(kLabel));
    if (auto moved = desktop->move(kLabel, place_on(monitor, outer.width, outer.height)); !moved) return moved;
    if (auto on_top = desktop->set_always_on_top(kLabel); !on_top) return on_top;
    // Hiding the main window comes last, after the pill is placed and kept on top.
    if (hide_main_again) {
        if (auto hidden = windows->hide(main_window::kLabel); !hidden) return hidden;
    }
    return {};
}

}  // namespace ovra::quick_ask
