#include "app_driver.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace ovra;
using namespace ovra::e2e;

namespace {

constexpr const char* kMain = "ovra-window";
constexpr const char* kOverlay = "settings-overlay";

// Polls the main window's state until the check holds; the last state seen.
json::Json wait_window(App& app, const std::function<bool(const json::Json&)>& check, bool* held) {
    json::Json state;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        state = app.window(kMain);
        if (check(state)) {
            *held = true;
            return state;
        }
        std::this_thread::sleep_for(50ms);
    }
    *held = false;
    return state;
}

bool shows_settings(const json::Json& w) {
    const auto& views = w["webviews"];
    return views.contains(kOverlay) && views[kOverlay]["visible"] == true && views[kMain]["visible"] == false;
}

bool shows_main(const json::Json& w) {
    const auto& views = w["webviews"];
    return views[kMain]["visible"] == true && (!views.contains(kOverlay) || views[kOverlay]["visible"] == false);
}

// The overlay exactly covers the window's content area.
bool overlay_covers(const json::Json& w) {
    const auto& overlay = w["webviews"][kOverlay];
    return overlay["width"] == w["content"]["width"] && overlay["height"] == w["content"]["height"] &&
           overlay["width"].get<int>() > 0;
}

const std::string kPageReady = "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';";

}  // namespace

// Settings open over the main window on the asked-for tab, the page takes the tab once, a
// running page is told of later tabs, and the overlay keeps its page and its size.
TEST(SettingsOverlayEndToEnd, OpensOnATabKeepsItsPageAndCoversTheWindow) {
    App app;
    ASSERT_TRUE(app.wait_until(kMain, kPageReady)) << app.log();

    EXPECT_EQ(app.invoke(kMain, "close_settings_window"), (json::Json{{"ok", nullptr}}))
        << "closing settings that were never opened shows the main view";
    EXPECT_TRUE(shows_main(app.window(kMain)));

    EXPECT_EQ(app.invoke(kMain, "open_settings_window", {{"source", "app-ui"}, {"tab", "connectors/bash"}}),
              (json::Json{{"ok", nullptr}}));
    bool held = false;
    json::Json w = wait_window(app, shows_settings, &held);
    ASSERT_TRUE(held) << w.dump() << app.log();
    EXPECT_EQ(w["webviews"][kOverlay]["url"], "ovra://localhost/settings.html");
    ASSERT_TRUE(app.wait_until(kOverlay, kPageReady)) << app.log();
    w = wait_window(
        app, [](const json::Json& s) { return s["webviews"][kOverlay]["focused"] == true; }, &held);
    EXPECT_TRUE(held) << "the overlay has the keyboard focus: " << w.dump();

    // The loading page takes the tab and shows it; it is gone after that.
    EXPECT_TRUE(app.wait_until(kOverlay,
                               "return document.querySelector('.nav-btn.active').dataset.tab === "
                               "'connectors' && document.getElementById('modal-title').textContent === "
                               "'Shell' && !document.getElementById('connector-modal-backdrop').hidden;"))
        << app.log();
    EXPECT_EQ(app.invoke(kOverlay, "take_pending_settings_tab"), (json::Json{{"ok", nullptr}}));

    // Closing hides the overlay, keeping it; the page state survives the next opening, which
    // reaches the running page as an event.
    app.eval_json(kOverlay, R"JS(
        window.__tabs = [];
        await window.__OVRA__.event.listen("settings:show-tab", (e) => window.__tabs.push(e.payload));
        return true;)JS");
    EXPECT_EQ(app.invoke(kOverlay, "close_settings_window"), (json::Json{{"ok", nullptr}}));
    w = wait_window(app, shows_main, &held);
    ASSERT_TRUE(held) << w.dump();
    EXPECT_TRUE(w["webviews"].contains(kOverlay)) << "kept, hidden, for the next opening";
    // The focus follows the switch a moment later on a busy display.
    w = wait_window(
        app, [](const json::Json& s) { return s["webviews"][kMain]["focused"] == true; }, &held);
    EXPECT_TRUE(held) << "the main view has the keyboard focus again: " << w.dump();

    EXPECT_EQ(app.invoke(kMain, "open_settings_window", {{"source", "app-ui"}, {"tab", "general"}}),
              (json::Json{{"ok", nullptr}}));
    w = wait_window(app, shows_settings, &held);
    ASSERT_TRUE(held) << w.dump();
    EXPECT_TRUE(app.wait_until(kOverlay, "return JSON.stringify(window.__tabs) === '[\"general\"]';"))
        << app.eval(kOverlay, "return window.__tabs;").text;
    EXPECT_EQ(w["webviews"].size(), 2u) << "no second overlay";

    // The overlay follows the window's size, shown or hidden.
    EXPECT_TRUE(overlay_covers(w)) << w.dump();
    ASSERT_TRUE(app.resize(kMain, 900, 640).ok);
    w = wait_window(
        app, [](const json::Json& s) { return s["width"] == 900 && overlay_covers(s); }, &held);
    EXPECT_TRUE(held) << w.dump();
    EXPECT_EQ(app.invoke(kOverlay, "close_settings_window"), (json::Json{{"ok", nullptr}}));
    ASSERT_TRUE(app.resize(kMain, 1100, 700).ok);
    EXPECT_EQ(app.invoke(kMain, "open_settings_window", {{"source", "app-ui"}}), (json::Json{{"ok", nullptr}}));
    w = wait_window(
        app, [](const json::Json& s) { return shows_settings(s) && s["width"] == 1100 && overlay_covers(s); }, &held);
    EXPECT_TRUE(held) << w.dump();

    fs::path artifacts = artifacts_dir();
    EXPECT_TRUE(app.snapshot(kOverlay, artifacts / "settings-overlay.png").ok);
}

// The close button hides the main window and the app keeps running; a second launch brings the
// same window back with its page.
TEST(SettingsOverlayEndToEnd, ClosingTheMainWindowHidesItUntilTheNextLaunch) {
    App app;
    ASSERT_TRUE(app.wait_until(kMain, kPageReady)) << app.log();
    app.eval_json(kMain, "window.__kept = 'yes'; return true;");

    ASSERT_TRUE(app.close(kMain).ok);
    bool held = false;
    json::Json w = wait_window(
        app, [](const json::Json& s) { return s["visible"] == false; }, &held);
    ASSERT_TRUE(held) << w.dump();
    EXPECT_EQ(w["exists"], true);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(app.running()) << app.log();

    EXPECT_EQ(app.launch_again(), std::optional<int>(0));
    w = wait_window(
        app, [](const json::Json& s) { return s["visible"] == true; }, &held);
    EXPECT_TRUE(held) << w.dump();
    EXPECT_EQ(app.eval_json(kMain, "return window.__kept;"), "yes") << "the same page, not a new one";
}
