/*
 * Checks tray menu handling: on_tray_menu_event finds the window host, update state and tray
 * actions in a StateRegistry and maps each item id to its action, and the tray and window menus
 * are built from one shared set of command items.
 */
#include "tray/tray.hpp"

#include "core/update_state.hpp"
#include "unit/shell_fakes.hpp"

#include <gtest/gtest.h>

namespace ovra::tray {
namespace {

class MenuEvents : public ::testing::Test {
public:
    // Registers a fake window and records each action's name, so tests can compare what ran and in
    // what order.
    void SetUp() override {
        windows->add("ovra-window");
        states.manage<shell::WindowHost>(windows);
        states.manage(update);
        auto actions = std::make_shared<TrayActions>();
        actions->check_for_updates = [this] { done.push_back("check"); };
        actions->show_about = [this] { done.push_back("about"); };
        actions->quit = [this] { done.push_back("quit"); };
        states.manage(actions);
    }
    shell::StateRegistry states;
    std::shared_ptr<testing::FakeWindows> windows = std::make_shared<testing::FakeWindows>();
    std::shared_ptr<core::UpdateState> update = std::make_shared<core::UpdateState>();
    std::vector<std::string> done;
};

TEST_F(MenuEvents, EachItemDoesItsOneThing) {
    // Unknown and empty ids are ignored, so only the three action ids leave a record, in the order
    // sent.
    for (const char* id : {"check-updates", "about", "quit", "no-such-item", ""}) on_tray_menu_event(states, id);
    EXPECT_EQ(done, (std::vector<std::string>{"check", "about", "quit"}));
    on_tray_menu_event(states, "show");
    EXPECT_TRUE(windows->windows["ovra-window"].visible);
    EXPECT_TRUE(windows->windows["ovra-window"].focused);
}

TEST_F(MenuEvents, ShowDoesNothingWhileAnUpdateIsRequired) {
    // With an update required, show and settings must not touch the window host at all.
    update->update_required = true;
    on_tray_menu_event(states, "show");
    on_tray_menu_event(states, "settings");
    EXPECT_FALSE(windows->windows["ovra-window"].visible);
    EXPECT_TRUE(windows->calls.empty());
}

TEST(Menus, TrayAndWindowMenuShareTheFiveItems) {
    std::vector<std::string> tray;
    for (const auto& item : command_items()) tray.push_back(item.id + "=" + item.title);
    EXPECT_EQ(tray, (std::vector<std::string>{"show=Show App", "settings=Settings", "check-updates=Check for Updates",
                                              "about=About Ovra", "quit=Quit"}));
    shell::StateRegistry states;
    // The window menu is built from an empty registry; each section is closed with a "|" marker,
    // and only settings and quit carry accelerators.
    auto menu = window_menu(states);
    std::vector<std::string> window;
    for (const auto& section : menu.sections) {
        for (const auto& item : section)
            window.push_back(item.id + (item.accelerator.empty() ? "" : " " + item.accelerator));
        window.push_back("|");
    }
    EXPECT_EQ(window, (std::vector<std::string>{"about", "check-updates", "|", "settings CmdOrCtrl+,", "show", "|",
                                                "quit CmdOrCtrl+Q", "|"}));
}

}  // namespace
}  // namespace ovra::tray
