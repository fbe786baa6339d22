/*
 * Defines the app's menu commands once and dispatches their events. items holds five entries in
 * tray order; tray_items and command_items expose that list, and window_menu regroups the same
 * entries into three sections. Every menu event, from either menu, lands in on_tray_menu_event. It
 * opens windows directly and leaves updates, about and quit to the TrayActions registered in the
 * state registry.
 */
#include "tray/tray.hpp"

#include "common/log.hpp"
#include "main_window/main_window.hpp"
#include "settings/window.hpp"

#include <vector>

namespace ovra::tray {

namespace {

auto logger() {
    return log::get("ovra_lib::tray");
}

// Built once on first use; every menu takes its entries from here, so ids and labels stay the same
// in each.
const std::vector<shell::MenuItem>& items() {
    static const std::vector<shell::MenuItem> kItems{
        {"show", "Show App", ""},
        {"settings", "Settings", "CmdOrCtrl+,"},
        {"check-updates", "Check for Updates", ""},
        {"about", "About Ovra", ""},
        {"quit", "Quit", "CmdOrCtrl+Q"},
    };
    return kItems;
}

}  // namespace

const std::vector<shell::MenuItem>& tray_items() {
    return items();
}

namespace {

const shell::MenuItem& item(std::string_view id) {
    for (const auto& i : items())
        if (i.id == id) return i;
    // An id not in the list yields the first entry, "show", rather than failing.
    return items().front();
}

}  // namespace

std::span<const shell::MenuItem> command_items() {
    return items();
}

shell::WindowMenu window_menu(shell::StateRegistry& states) {
    shell::WindowMenu menu;
    menu.sections = {{item("about"), item("check-updates")}, {item("settings"), item("show")}, {item("quit")}};
    // Captured as a raw pointer: the registry must outlive the menu's handler.
    shell::StateRegistry* registry = &states;
    menu.on_item = [registry](const std::string& id) { on_tray_menu_event(*registry, id); };
    return menu;
}

void on_tray_menu_event(shell::StateRegistry& states, std::string_view id) {
    if (id == "show") {
        if (auto shown = main_window::show_main_window(states); !shown)
            logger()->error("could not show main window: {}", shown.error().message);
        return;
    }
    if (id == "settings") {
        if (auto shown = settings::open_settings_overlay(states); !shown)
            logger()->error("could not show settings: {}", shown.error().message);
        return;
    }
    auto actions = states.try_get<TrayActions>();
    // Without registered TrayActions the three remaining commands do nothing.
    if (!actions) return;
    // An empty function is skipped, and an unknown id matches no branch.
    if (id == "check-updates" && actions->check_for_updates) actions->check_for_updates();
    if (id == "about" && actions->show_about) actions->show_about();
    if (id == "quit" && actions->quit) actions->quit();
}

}  // namespace ovra::tray
