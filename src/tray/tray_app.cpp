#include "tray/tray.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "core/process_entry.hpp"
#include "dialog/branded.hpp"
#include "shell/application.hpp"
#include "shell/services.hpp"
#include "tools/registry/tool_registry.hpp"

#include <vector>

// What needs the running application (the tray icon, quitting); the unit tests link the menu
// logic without it.

namespace ovra::tray {

const std::vector<shell::MenuItem>& tray_items();

namespace {

auto logger() {
    return log::get("ovra_lib::tray");
}

}  // namespace

namespace {

void show_about_message(shell::StateRegistry* states) {
    auto branded = states->try_get<dialog::BrandedDialogs>();
    if (!branded) {
        log::get("ovra_lib::dialog::branded")->error("Could not show Ovra dialog: no branded dialogs");
        return;
    }
    // Queued rather than shown inside the menu handler, whose menu is still closing.
    dialog::post_branded_message(
        std::move(branded),
        dialog::BrandedMessage{"About Ovra", "Version " + std::string(core::kVersion), std::nullopt, false});
}

void start_update_check(shell::StateRegistry* states) {
    if (auto updater = states->try_get<shell::Updater>())
        updater->check_for_updates();
    else
        logger()->warn("no updater to check for updates");
}

runtime::Task<void> close_sessions_then_quit(std::shared_ptr<tools::ToolRegistry> registry, shell::Application* app,
                                             std::chrono::milliseconds limit) {
    if (registry) {
        if (auto entries = registry->list_connectors()) {
            for (auto& entry : *entries) {
                tools::ConnectorSession* session = entry->connector->session();
                if (!session) continue;
                auto closing = runtime::with_timeout(limit, session->close());
                if (!co_await std::move(closing)) logger()->warn("a connector session did not close in time");
            }
        }
    }
    app->quit(0);
}

// The Linux form of a template image, which macOS draws in the menu bar's colours: a symbolic
// icon, which the panel recolours for its own background, dark or light. It lies in a hicolor
// folder beside the executable and is handed over whether or not a StatusNotifier host is on the
// bus yet: a panel that starts after the app (the usual order with launch at login) reads the
// item's properties as they were set at start. Only a copy without that folder gets a fixed
// black ring instead.
Result<shell::TrayIcon> tray_icon() {
    std::string name = std::string(core::kBundleId) + "-symbolic";
    if (auto executable = core::OwnExecutable::get()) {
        std::filesystem::path themes = executable->parent_path() / std::string(kIconFolder);
        std::error_code ec;
        if (std::filesystem::is_regular_file(themes / "hicolor" / "scalable" / "apps" / (name + ".svg"), ec))
            return shell::TrayIcon{name, themes};
    }
    logger()->warn("the symbolic tray icon is missing beside the executable; showing a plain one");
    std::filesystem::path png = core::cache_dir() / "tray" / "ovra-tray.png";
    if (auto made = files::create_dirs(png.parent_path()); !made) return std::unexpected(made.error());
    if (auto written = files::write_atomic(png, shell::gtk::tray_icon_png(), 0644); !written)
        return std::unexpected(written.error());
    return shell::TrayIcon{png.string(), {}};
}

}  // namespace

void register_tray_actions(shell::Application& app) {
    shell::StateRegistry* registry = &app.states();
    shell::Application* application = &app;
    auto actions = std::make_shared<TrayActions>();
    actions->check_for_updates = [registry] { start_update_check(registry); };
    actions->show_about = [registry] { show_about_message(registry); };
    actions->quit = [application] { quit_app(*application); };
    app.states().manage(actions);
}

void quit_app(shell::Application& app, std::chrono::milliseconds limit) {
    logger()->info("quitting");
    auto registry = app.states().try_get<tools::ToolRegistry>();
    runtime::spawn(close_sessions_then_quit(std::move(registry), &app, limit));
}

Result<void> build_tray_menu(shell::Application& app) {
    shell::StateRegistry& states = app.states();
    shell::StateRegistry* registry = &states;
    register_tray_actions(app);

    // A desktop without a tray keeps the window and its menu; the tray is a convenience there.
    auto icon = tray_icon();
    if (!icon) {
        logger()->warn("the tray icon is not shown: {}", icon.error().message);
        return {};
    }
    auto tray = shell::gtk::create_tray(std::string(kTrayId), *icon, tray_items(),
                                        [registry](const std::string& id) { on_tray_menu_event(*registry, id); });
    if (!tray) {
        logger()->warn("the tray icon is not shown: {}", tray.error().message);
        return {};
    }
    if (!shell::gtk::status_notifier_host_present())
        logger()->warn("no StatusNotifier host on the session bus: the tray icon appears when one starts");
    states.manage(*tray);
    return {};
}

}  // namespace ovra::tray
