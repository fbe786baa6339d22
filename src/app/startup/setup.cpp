#include "app/startup/setup.hpp"

#include "app/app_info.hpp"
#include "app/paths.hpp"
#include "app/quick_ask.hpp"
#include "app/service_origin.hpp"
#include "app/update_state.hpp"
#include "app/web_theme.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/init_scripts.hpp"
#include "config/permissions.hpp"
#include "main_window/main_window.hpp"
#include "shell/deep_link.hpp"
#include "shell/services.hpp"

namespace ovra::app {

namespace {

auto app_log() { return log::get("ovra_lib::app"); }

#ifdef NDEBUG
constexpr std::string_view kProfile = "release";
#else
constexpr std::string_view kProfile = "debug";
#endif

// --- seams: steps whose subsystems are not built yet. Each is replaced by the call the
// --- owning work provides; until then it does what a start without that subsystem does.

void register_downloads_seam(shell::StateRegistry&) {}
void install_tools_helper_seam() {}
// True when no reset was pending or it was applied.
Result<void> apply_pending_reset_seam() { return {}; }
void register_pending_handoff_seam(shell::StateRegistry&) {}
void register_pending_settings_tab_seam(shell::StateRegistry&) {}
void register_active_account_seam(shell::StateRegistry&) {}
void register_feature_flags_seam(shell::StateRegistry&) {}
void activate_e2e_account_seam(shell::StateRegistry&) {}
void prepare_skill_runtime_seam(shell::StateRegistry&) {}
void start_scheduler_worker_seam(shell::StateRegistry&) {}
void browser_login_callback_seam(const std::string& url) {
    log::get("ovra_lib::browser_login")->info("deep link received ({}), sign-in is not available yet", url.substr(0, url.find(':')));
}
void register_tool_registry_seam(shell::StateRegistry&) {}
void record_pending_deletes_path_seam() {}
void probe_secure_storage_seam(shell::StateRegistry&) {}
// The connector rebuild also empties a pending quick ask.
void rebuild_connectors_seam(shell::StateRegistry& states) {
    if (auto quick_ask = states.try_get<QuickAskState>()) quick_ask->clear();
}
struct StartupDeviceSettings {
    bool launch_at_startup = false;
    std::string search_shortcut = "Ctrl+L";
    bool search_shortcut_enabled = true;
};
StartupDeviceSettings load_device_settings_seam() { return {}; }
void hook_subframe_navigation_seam() {}
void hook_media_capture_seam() {}
void install_main_window_events_seam() {}
void install_unhandled_keys_seam() {}
void show_quick_ask_seam() {}
Result<void> build_tray_menu_seam() { return {}; }

}  // namespace

Result<void> setup_app(shell::Application& app, std::shared_ptr<config::AppContext> context) {
    shell::StateRegistry& states = app.states();

    // 1. Update and download states.
    states.manage(std::make_shared<UpdateState>());
    register_downloads_seam(states);

    // 2.
    app_log()->info("Ovra {} starting on {} {} ({})", context->config.version, kOsName, kArch, kProfile);

    // 3. Helper bundle copy.
    install_tools_helper_seam();

    // 4. A pending reset that fails leaves the app with its first two states and a dialog.
    if (auto reset = apply_pending_reset_seam(); !reset) {
        app_log()->error("local configuration reset failed: {}", reset.error().message);
        return {};
    }

    // 5-7.
    register_pending_handoff_seam(states);
    states.manage(std::make_shared<main_window::LoginPage>());
    register_pending_settings_tab_seam(states);
    states.manage(std::make_shared<WebThemeState>());
    states.manage(std::make_shared<QuickAskState>());
    register_active_account_seam(states);
    register_feature_flags_seam(states);

    // 8.
    if (e2e_testing_enabled()) activate_e2e_account_seam(states);

    // 9-10.
    prepare_skill_runtime_seam(states);
    start_scheduler_worker_seam(states);

    // 11. Deep links of the app's scheme.
    if (auto links = states.try_get<shell::DeepLinkService>())
        links->on_url([](const std::string& url) { browser_login_callback_seam(url); });

    // 12-15.
    register_tool_registry_seam(states);
    record_pending_deletes_path_seam();
    probe_secure_storage_seam(states);
    rebuild_connectors_seam(states);

    // 16. Device settings and launch at login.
    StartupDeviceSettings settings = load_device_settings_seam();
    states.manage<shell::LaunchAtLogin>(std::make_shared<shell::UnavailableLaunchAtLogin>());
    if (auto launch = states.try_get<shell::LaunchAtLogin>()) {
        if (settings.launch_at_startup)
            (void)launch->enable();
        else
            (void)launch->disable();
    }

    // 17-18. The hosted web app's capability.
    OVRA_TRY(config::Capability web_app, web_app_capability(ovra_url()));
    if (!context->authority) return fail("invalid capability");
    if (auto added = context->authority->add_capability_json(json::to_compact(config::capability_to_json(web_app)));
        !added)
        return std::unexpected(added.error());

    // 19. The main window.
    std::string first_page = std::string(main_window::kSignInPage);
    const bool e2e = e2e_testing_enabled();
    if (e2e) {
        log::get("ovra_lib::webview")
            ->info("OVRA_E2E_TESTING set: loading {} instead of {}", main_window::kE2eStubPage, ovra_url());
        first_page = std::string(main_window::kE2eStubPage);
    }
    shell::WindowOptions window;
    window.label = std::string(main_window::kLabel);
    window.title = std::string(main_window::kTitle);
    window.width = main_window::kWidth;
    window.height = main_window::kHeight;
    window.visible = e2e;
    window.webview.label = std::string(main_window::kLabel);
    window.webview.url = std::string(config::kLocalOrigin) + "/" + first_page;
    window.webview.init_scripts = config::main_window_init_scripts(*context, context->config.version);
    window.webview.on_navigation = [&states](const std::string& url) {
        return main_window::decide_main_navigation(states, url);
    };
    window.webview.on_new_window = [&states](const std::string& url) {
        (void)main_window::decide_main_navigation(states, url);
        return false;
    };
    if (auto created = app.create_window(window); !created) return std::unexpected(created.error());

    // 20-22.
    hook_subframe_navigation_seam();
    hook_media_capture_seam();
    install_main_window_events_seam();

    // 23. Global shortcuts; 24-25.
    states.manage<shell::GlobalShortcutService>(std::make_shared<shell::UnavailableGlobalShortcuts>());
    auto shortcuts = states.try_get<shell::GlobalShortcutService>();
    install_unhandled_keys_seam();

    // 26. The quick-ask shortcut.
    if (shortcuts && settings.search_shortcut_enabled) {
        std::string shortcut = settings.search_shortcut.empty() ? "Ctrl+L" : settings.search_shortcut;
        if (auto registered = shortcuts->register_shortcut(shortcut, [] { show_quick_ask_seam(); }); !registered)
            app_log()->error("could not register the quick-ask shortcut {}: {}", shortcut, registered.error().message);
    }

    // 27. Tray and application menu.
    if (auto tray = build_tray_menu_seam(); !tray) return std::unexpected(tray.error());

    // 28. The start-up update check shows the main window when it ends.
    states.manage<shell::Updater>(std::make_shared<shell::NoUpdater>());
    if (!e2e) {
        if (auto update = states.try_get<UpdateState>()) update->update_check_started = true;
        states.get<shell::Updater>().value()->start_check([&states] {
            if (auto shown = main_window::show_main_window(states); !shown)
                app_log()->warn("failed to show main window after the update check: {}", shown.error().message);
        });
    }
    return {};
}

}  // namespace ovra::app
