/*
 * End-to-end test that drives the settings overlay of a running app through page scripts. It opens
 * settings on the connectors tab, fills and submits the add-server dialog, and waits for the new
 * card to show as connected. It then changes one tool's policy, checks that the app's stored
 * registry agrees, takes screenshots at three widths in both themes, and closes the overlay with
 * its back button. The order matters: the screenshot pass opens the dialog of the server added
 * earlier, so it must run after that step.
 */
#include "app_driver.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ovra;
using namespace ovra::e2e;

namespace {

constexpr const char* kMain = "ovra-window";
constexpr const char* kOverlay = "settings-overlay";

// Quotes text as a JSON string literal, which JavaScript also accepts, so arbitrary text such as a
// path with a newline can be spliced into a page script.
std::string js(const std::string& text) {
    return json::to_compact(json::Json(text));
}

// Polls a page condition and fails the test with what the page shows when it never holds.
void expect_page(App& app, const std::string& condition, std::chrono::seconds limit = 60s) {
    // On timeout the failure shows the dialog's status line, which is where the add-server dialog
    // reports its progress or error.
    EXPECT_TRUE(app.wait_until(kOverlay, condition, limit))
        << "waited for: " << condition
        << "\nmessage: " << app.eval(kOverlay, "return document.getElementById('modal-status-msg').textContent;").text
        << "\nlog: " << app.log();
}

// Every width at which the page changes its layout, in both themes.
void snapshot_views(App& app, const std::string& theme) {
    // The theme is reported through the main window, and the overlay page is expected to pick it
    // up in its root dataset.
    ASSERT_EQ(app.invoke(kMain, "report_web_theme", {{"theme", theme}}), (json::Json{{"ok", nullptr}}));
    expect_page(app, "return document.documentElement.dataset.theme === " + js(theme) + ";");
    for (int width : {1200, 700, 470}) {
        ASSERT_TRUE(app.resize(kMain, width, 800).ok);
        // The resize targets the main window; waiting for the overlay's innerWidth confirms the
        // overlay followed before any screenshot is taken.
        expect_page(app, "return window.innerWidth === " + std::to_string(width) + ";", 20s);
        const std::string suffix = "-" + std::to_string(width) + "-" + theme + ".png";
        // Closes the add-server dialog left open by the previous width's last step, so each width
        // starts on the general tab.
        app.eval(kOverlay, R"JS(
            document.getElementById('modal-close').click();
            document.querySelector('.nav-btn[data-tab="general"]').click();
            return true;)JS");
        EXPECT_TRUE(app.snapshot(kOverlay, artifacts_dir() / ("settings-general" + suffix)).ok);
        app.eval(kOverlay, R"JS(
            document.querySelector('.nav-btn[data-tab="connectors"]').click();
            document.querySelector('.content').scrollTop = 0;
            return true;)JS");
        EXPECT_TRUE(app.snapshot(kOverlay, artifacts_dir() / ("settings-connectors" + suffix)).ok);
        // Needs the mcp-everything card created earlier in the test.
        app.eval(kOverlay, R"JS(
            document.querySelector('[data-connector-id="mcp-everything"]').click();
            document.querySelector('[data-modal-tab="functions"]').click();
            return true;)JS");
        expect_page(app, "return !document.getElementById('connector-modal-backdrop').hidden;", 10s);
        EXPECT_TRUE(app.snapshot(kOverlay, artifacts_dir() / ("settings-dialog" + suffix)).ok);
        app.eval(kOverlay, R"JS(
            document.getElementById('modal-close').click();
            document.getElementById('add-mcp-btn').click();
            return true;)JS");
        EXPECT_TRUE(app.snapshot(kOverlay, artifacts_dir() / ("settings-add-server" + suffix)).ok);
    }
}

}  // namespace

// The settings page adds a local MCP server from its dialog, connects it, lists its tools with
// their policies, stores a policy change and closes the overlay; screenshots at each layout.
TEST(SettingsPageEndToEnd, AddsAServerSetsAPolicyAndCloses) {
    // Passed to node as its first argument; the server runs from the test peers' installed
    // packages.
    const std::string script = std::string(OVRA_SOURCE_DIR) +
                               "/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    App app;
    ASSERT_TRUE(
        app.wait_until(kMain, "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';"))
        << app.log();
    // Starts at the widest layout, so the dialog and the cards are in their full-size form.
    ASSERT_TRUE(app.resize(kMain, 1200, 800).ok);
    ASSERT_EQ(app.invoke(kMain, "open_settings_window", {{"source", "app-ui"}, {"tab", "connectors"}}),
              (json::Json{{"ok", nullptr}}));
    // The filesystem card appearing shows that the connector list has rendered, not just that the
    // document has loaded.
    ASSERT_TRUE(app.wait_until(kOverlay,
                               "return document.readyState === 'complete' && "
                               "!!document.querySelector('[data-connector-id=\"filesystem\"]') && "
                               "document.querySelector('.nav-btn.active').dataset.tab === 'connectors';"))
        << app.log();

    // Add the server from the dialog as a user would fill it in.
    auto added = app.eval_json(kOverlay, R"JS(
        document.getElementById('add-mcp-btn').click();
        const set = (id, value) => { document.getElementById(id).value = value; };
        set('add-mcp-id', 'everything');
        set('add-mcp-name', 'Everything');
        set('add-mcp-command', 'node');
        set('add-mcp-args', )JS" + js(script + "\nstdio") +
                                             R"JS();
        document.getElementById('modal-primary').click();
        return document.getElementById('modal-title').textContent;)JS");
    // The title is read in the same script right after submitting. The add-server dialog is still
    // open at that point; the arguments field holds one argument per line, the script path then
    // "stdio".
    EXPECT_EQ(added, "Add MCP server");
    // The card id is "mcp-" plus the entered id. The long limit covers starting node and
    // connecting to the server.
    expect_page(app, R"JS(
        const card = document.querySelector('[data-connector-id="mcp-everything"]');
        return document.getElementById('connector-modal-backdrop').hidden && !!card &&
               card.querySelector('.status-chip').textContent === 'Connected';)JS",
                120s);

    // Its tools show with their policies; one change reaches the tool system.
    app.eval(kOverlay, R"JS(
        document.querySelector('[data-connector-id="mcp-everything"]').click();
        document.querySelector('[data-modal-tab="functions"]').click();
        return true;)JS");
    // Tools are listed only after the dialog's functions tab has loaded them from the connected
    // server.
    expect_page(app, "return !!document.querySelector('[data-tool=\"echo\"] .policy-btn.active');");
    auto before = app.eval_json(kOverlay, R"JS(
        const row = document.querySelector('[data-tool="echo"]');
        return {
            title: document.getElementById('tools-section-title').textContent,
            name: row.querySelector('.tool-name').textContent,
            active: row.querySelector('.policy-btn.active').dataset.policy,
            buttons: [...row.querySelectorAll('.policy-btn')].map((b) => b.textContent),
        };)JS");
    EXPECT_TRUE(before["title"].get<std::string>().starts_with("Tools ")) << before.dump();
    EXPECT_EQ(before["name"], "Echo Tool") << before.dump();
    EXPECT_NE(before["active"], "disable") << before.dump();
    // Exactly four policy buttons, in this order.
    EXPECT_EQ(before["buttons"], (json::Json{"✓", "!", "?", "✗"}));
    app.eval(kOverlay,
             "document.querySelector('[data-tool=\"echo\"] [data-policy=\"disable\"]').click(); return true;");
    expect_page(
        app, "return document.querySelector('[data-tool=\"echo\"] .policy-btn.active').dataset.policy === 'disable';");
    // Reading the registry back from the app shows the change was stored, not just drawn on the
    // page.
    auto stored = app.invoke(kOverlay, "get_tool_registry");
    std::string policy;
    // If the server or tool is missing, policy stays empty and the check below fails with the dump
    // cut to 2000 characters.
    for (const auto& manifest : stored["ok"])
        if (manifest["id"] == "mcp-everything")
            for (const auto& tool : manifest["tools"])
                if (tool["name"] == "echo") policy = tool["policy"].get<std::string>();
    EXPECT_EQ(policy, "disable") << stored.dump().substr(0, 2000);

    // Each pass ends at width 470 with the add-server dialog open.
    snapshot_views(app, "light");
    snapshot_views(app, "dark");

    // Back closes the overlay from the page.
    ASSERT_TRUE(app.resize(kMain, 1200, 800).ok);
    // Closes that dialog before pressing back.
    app.eval(
        kOverlay,
        "document.getElementById('modal-close').click(); document.getElementById('back-btn').click(); return true;");
    bool shown_main = false;
    // Polls up to 200 times at 50 ms, about ten seconds, for the main view to be shown and the
    // overlay hidden.
    for (int i = 0; i < 200 && !shown_main; ++i) {
        auto w = app.window(kMain);
        shown_main = w["webviews"][kMain]["visible"] == true && w["webviews"][kOverlay]["visible"] == false;
        if (!shown_main) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown_main) << app.window(kMain).dump();
}
