/*
 * Runs the settings page as an overlay web view laid over the main window's web view. Opening
 * shows the main window, creates the overlay hidden on first use and fits it, then hides the main
 * web view and shows and focuses the overlay; closing swaps the two back. A requested tab is
 * handed over two ways: stored in PendingSettingsTab for a page that is starting and fetches it
 * with take_pending_settings_tab, and emitted as an event for a page already running. The last two
 * functions are hooks for the main window's close request and resize.
 */
#include "settings/window.hpp"

#include "common/log.hpp"
#include "core/update_state.hpp"
#include "main_window/main_window.hpp"
#include "runtime/task.hpp"
#include "settings/settings_files.hpp"
#include "shell/event_sink.hpp"
#include "shell/window_host.hpp"

#include <array>
#include <memory>
#include <utility>

namespace ovra::settings {

namespace {

auto main_window_log() {
    return log::get("ovra_lib::main_window");
}

bool update_required(shell::StateRegistry& states) {
    auto update = states.try_get<core::UpdateState>();
    // A relaxed load is enough: the flag only gates opening and guards no other data.
    return update && update->update_required.load(std::memory_order_relaxed);
}

struct Hosts {
    std::shared_ptr<shell::WindowHost> windows;
    std::shared_ptr<OverlayHost> overlays;
};

Result<Hosts> hosts(shell::StateRegistry& states) {
    // The window host is checked first, so its message wins when both hosts are missing.
    Hosts h{states.try_get<shell::WindowHost>(), states.try_get<OverlayHost>()};
    if (!h.windows) return fail("Main window not found");
    // A window shell without child web views cannot show settings at all.
    if (!h.overlays) return fail("Settings view not found");
    return h;
}

shell::WebViewOptions overlay_options(shell::StateRegistry& states) {
    shell::WebViewOptions options;
    options.label = std::string(kOverlayLabel);
    options.url = std::string(kOverlayPage);
    // The overlay follows the main web view's rules: same navigation decision, and a link that
    // asks for a new window is acted on by that decision (browser or prompt) but never opens one.
    shell::StateRegistry* registry = &states;
    // The registry is captured by raw pointer, so it must outlive the overlay's callbacks.
    options.on_navigation = [registry](const std::string& url) {
        return main_window::decide_main_navigation(*registry, url);
    };
    options.on_new_window = [registry](const std::string& url) {
        (void)main_window::decide_main_navigation(*registry, url);
        return false;
    };
    return options;
}

void store_pending(shell::StateRegistry& states, const std::string& tab) {
    auto pending = states.try_get<PendingSettingsTab>();
    if (!pending) return;
    auto guard = pending->tab.lock();
    if (!guard) return;  // a poisoned lock drops the tab; the event still reaches a running page
    **guard = tab;
}

Result<void> open_overlay_with_tab(shell::StateRegistry* states, std::optional<std::string> tab) {
    // Stored before opening, so the tab is already there when a newly created page asks for it.
    if (tab) store_pending(*states, *tab);
    // A failed open returns before any event, leaving the stored tab for the next page that asks.
    if (auto opened = open_settings_overlay(*states); !opened) return opened;
    // A page that is already running never asks for the pending tab again.
    if (tab) {
        if (auto events = states->try_get<shell::EventSink>()) events->emit(kShowTabEvent, json::Json(*tab));
    }
    return {};
}

Result<bool> hotkey_allowed() {
    OVRA_TRY(auto device, load_device_settings());
    return device.settings_hotkey_enabled;
}

runtime::Task<core::CommandResult> open_settings_window(core::CommandContext call, json::Json args) {
    core::ArgReader reader(call.command, args);
    auto source = reader.variant("source", {"hotkey", "app-ui"});
    if (!source) co_return std::unexpected(source.error());
    auto tab = reader.optional_text("tab");
    if (!tab) co_return std::unexpected(tab.error());
    if (*source == "hotkey") {
        // Hotkey opens read the device file on a blocking thread; with the hotkey switched off the
        // command answers null and nothing opens. App-ui opens skip this check.
        auto allowed = co_await runtime::run_blocking(hotkey_allowed);
        if (!allowed) co_return std::unexpected(allowed.error());
        if (!*allowed) co_return json::Json(nullptr);
    }
    shell::StateRegistry* states = call.states;
    std::optional<std::string> target = *tab;
    auto job = [states, target]() { return open_overlay_with_tab(states, target); };
    // The window work runs on the main thread; the job carries copies of the registry pointer and
    // the tab.
    auto opened = co_await runtime::on_main(std::move(job));
    if (!opened) co_return std::unexpected(opened.error());
    co_return json::Json(nullptr);
}

core::CommandResult close_settings_window(const core::CommandContext& call, const json::Json&) {
    auto windows = call.states->try_get<shell::WindowHost>();
    auto overlays = call.states->try_get<OverlayHost>();
    // Missing hosts make closing a no-op that still succeeds.
    if (!windows || !overlays) return json::Json(nullptr);
    if (windows->has_webview(kOverlayLabel)) {
        if (auto r = overlays->set_webview_visible(kOverlayLabel, false); !r) return std::unexpected(r.error());
    }
    // The main web view is shown and focused again only when it exists.
    if (windows->has_webview(main_window::kLabel)) {
        if (auto r = overlays->set_webview_visible(main_window::kLabel, true); !r) return std::unexpected(r.error());
        if (auto r = overlays->focus_webview(main_window::kLabel); !r) return std::unexpected(r.error());
    }
    return json::Json(nullptr);
}

core::CommandResult take_pending_settings_tab(const core::CommandContext& call, const json::Json&) {
    auto pending = call.states->try_get<PendingSettingsTab>();
    if (!pending) return json::Json(nullptr);
    auto guard = pending->tab.lock();
    if (!guard) return json::Json(nullptr);
    // Taking empties the slot, so a second call answers null until another tab is stored.
    std::optional<std::string> taken = std::exchange(**guard, std::nullopt);
    if (!taken) return json::Json(nullptr);
    return json::Json(*taken);
}

const std::array<core::CommandRow, 3> kRows{{
    {"open_settings_window", nullptr, &open_settings_window},
    {"close_settings_window", &close_settings_window, nullptr},
    {"take_pending_settings_tab", &take_pending_settings_tab, nullptr},
}};

}  // namespace

std::span<const core::CommandRow> window_command_rows() {
    return kRows;
}

void install_settings_window(shell::StateRegistry& states) {
    // Without this state, store_pending drops every tab and take_pending_settings_tab always
    // answers null.
    states.manage(std::make_shared<PendingSettingsTab>());
}

Result<void> resize_settings_overlay(shell::StateRegistry& states) {
    auto windows = states.try_get<shell::WindowHost>();
    // No overlay yet means nothing to fit and success; an overlay without the main window is an
    // error.
    if (!windows || !windows->has_webview(kOverlayLabel)) return {};
    auto overlays = states.try_get<OverlayHost>();
    if (!overlays || !windows->has_window(main_window::kLabel)) return fail("Main window not found");
    return overlays->fit_to_window(kOverlayLabel, main_window::kLabel);
}

Result<void> open_settings_overlay(shell::StateRegistry& states) {
    // While an update is required, opening does nothing and still reports success.
    if (update_required(states)) return {};
    if (auto shown = main_window::show_main_window(states); !shown) return shown;
    OVRA_TRY(Hosts h, hosts(states));
    if (h.windows->has_webview(kOverlayLabel)) {
        if (auto r = resize_settings_overlay(states); !r) return r;
    } else {
        if (!h.windows->has_window(main_window::kLabel)) return fail("Main window not found");
        // A new overlay starts hidden and is fitted before the steps below show it.
        if (auto r = h.overlays->add_overlay(main_window::kLabel, overlay_options(states)); !r) return r;
        if (auto r = h.overlays->set_webview_visible(kOverlayLabel, false); !r) return r;
        if (auto r = resize_settings_overlay(states); !r) return r;
    }
    if (h.windows->has_webview(main_window::kLabel)) {
        if (auto r = h.overlays->set_webview_visible(main_window::kLabel, false); !r) return r;
    }
    // Checked again after creation, so a host that did not make the view gives this error instead
    // of a failure on show.
    if (!h.windows->has_webview(kOverlayLabel)) return fail("Settings view not found");
    if (auto r = h.overlays->set_webview_visible(kOverlayLabel, true); !r) return r;
    return h.overlays->focus_webview(kOverlayLabel);
}

bool on_main_window_close_requested(shell::StateRegistry& states) {
    auto windows = states.try_get<shell::WindowHost>();
    // Returns true on every path; without a main window there is nothing to hide.
    if (!windows || !windows->has_window(main_window::kLabel)) return true;
    // The app lives on from its tray icon; there is no separate application or Dock icon to
    // hide on this platform, so hiding the window is all of it.
    if (auto hidden = windows->hide(main_window::kLabel); !hidden)
        main_window_log()->warn("failed to hide main window: {}", hidden.error().message);
    return true;
}

void on_main_window_resized(shell::StateRegistry& states) {
    // A resize failure is only logged.
    if (auto r = resize_settings_overlay(states); !r)
        main_window_log()->warn("failed to resize settings overlay: {}", r.error().message);
}

}  // namespace ovra::settings
