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

// Keys alone, as a user without a mouse: the settings key opens the overlay, which has the
// keyboard at once; Tab reaches the Connectors tab and "Add MCP server", whose dialog starts
// in its first field and keeps Tab inside; the server is added and connects; Escape closes
// settings.
TEST(SettingsOverlayEndToEnd, AddsAnMcpServerWithTheKeyboardAlone) {
    fs::path dir = make_temp_dir("ovra-keyboard");
    OwnDisplay display(dir);
    App app(OVRA_DESKTOP_E2E_EXE, {{"DISPLAY", display.name}});
    ASSERT_TRUE(app.wait_until(kMain, kPageReady)) << app.log();
    auto keys = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return app.run_in_session(args) == std::optional<int>(0);
    };
    // The focused element: its id, else its settings tab, else its tag.
    auto focused = [&] {
        return app.eval_json(kOverlay,
                             "const a = document.activeElement; "
                             "return a ? (a.id || (a.dataset && a.dataset.tab) || a.tagName) : null;");
    };
    // One Tab at a time, each seen to land before the next, until the target has the focus.
    auto tab_to = [&](const std::string& target, const char* key = "Tab") {
        json::Json at = focused();
        for (int i = 0; i < 80 && at != target; ++i) {
            if (!keys({"key", key})) return false;
            const std::string was = json::to_compact(at);
            // A Tab that moves nothing means the page does not have the keyboard.
            if (!app.wait_until(kOverlay,
                                "const a = document.activeElement; return JSON.stringify(a ? (a.id || (a.dataset && "
                                "a.dataset.tab) || a.tagName) : null) !== " +
                                    json::to_compact(json::Json(was)) + ";",
                                std::chrono::seconds(10)))
                return false;
            at = focused();
        }
        return at == target;
    };
    auto type_into = [&](const std::string& id, const std::string& text) {
        if (focused() != id || !keys({"type", "--delay", "10", text})) return false;
        return app.wait_until(kOverlay, "return document.getElementById(" + json::to_compact(json::Json(id)) +
                                            ").value.endsWith(" + json::to_compact(json::Json(text)) + ");");
    };

    ASSERT_TRUE(keys({"search", "--sync", "--name", "Ovra: Your Private AI Assistant", "windowfocus", "--sync"}));
    ASSERT_TRUE(keys({"key", "ctrl+comma"}));
    bool held = false;
    json::Json w = wait_window(app, shows_settings, &held);
    ASSERT_TRUE(held) << w.dump() << app.log();
    ASSERT_TRUE(app.wait_until(kOverlay, kPageReady)) << app.log();

    ASSERT_TRUE(tab_to("connectors")) << "Tab reaches the page at once: " << focused();
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(app.wait_until(kOverlay,
                               "return document.querySelector('.nav-btn.active').dataset.tab === "
                               "'connectors';"));
    ASSERT_TRUE(tab_to("add-mcp-btn"));
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(app.wait_until(kOverlay, "return document.activeElement.id === 'add-mcp-id';"))
        << "the dialog starts in its first field: " << focused();

    const std::string script = std::string(OVRA_SOURCE_DIR) +
                               "/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    ASSERT_TRUE(type_into("add-mcp-id", "keys"));
    ASSERT_TRUE(tab_to("add-mcp-name"));
    ASSERT_TRUE(type_into("add-mcp-name", "Keys"));
    ASSERT_TRUE(tab_to("add-mcp-command"));
    ASSERT_TRUE(type_into("add-mcp-command", "node"));
    ASSERT_TRUE(tab_to("add-mcp-args"));
    ASSERT_TRUE(type_into("add-mcp-args", script));
    ASSERT_TRUE(keys({"key", "Return"}));
    ASSERT_TRUE(type_into("add-mcp-args", "stdio"));
    // Forward from here wraps round inside the dialog to its primary button.
    ASSERT_TRUE(tab_to("modal-primary"));
    ASSERT_TRUE(keys({"key", "Return"}));
    EXPECT_TRUE(app.wait_until(kOverlay,
                               "return document.getElementById('connector-modal-backdrop').hidden && "
                               "document.activeElement.id === 'add-mcp-btn';",
                               std::chrono::seconds(90)))
        << "added, closed, and the focus back on its button: " << focused() << app.log();
    auto servers = app.invoke(kOverlay, "list_mcp_servers");
    ASSERT_TRUE(servers.contains("ok")) << servers.dump();
    ASSERT_EQ(servers["ok"].size(), 1u) << servers.dump();
    EXPECT_EQ(servers["ok"][0]["id"], "keys");

    ASSERT_TRUE(keys({"key", "Escape"}));
    w = wait_window(app, shows_main, &held);
    EXPECT_TRUE(held) << w.dump();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
