#include "app_driver.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::e2e;

namespace {

// What a page call answered: allowed (any value), refused by the permission check, not found,
// or passed the permission check (any answer but the refusal).
enum class Want { allowed, acl, not_found, passes_acl };

struct PermissionCase {
    const char* name;
    std::string webview;
    std::string command;
    json::Json args;
    Want want;
};

void check_permissions(App& app, const std::vector<PermissionCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " [" + c.webview + "] " + c.command);
        json::Json got = app.invoke(c.webview, c.command, c.args);
        const std::string refusal = "Command " + c.command + " not allowed by ACL";
        switch (c.want) {
            case Want::allowed: EXPECT_TRUE(got.contains("ok")) << got.dump(); break;
            case Want::acl: EXPECT_EQ(got, (json::Json{{"error", refusal}})); break;
            case Want::not_found:
                EXPECT_EQ(got, (json::Json{{"error", "Command " + c.command + " not found"}}));
                break;
            case Want::passes_acl: EXPECT_NE(got, (json::Json{{"error", refusal}})); break;
        }
    }
}

}  // namespace

// One app start: the main window in end-to-end mode, the local pages' permissions by window
// and web view label, the content security policy in the engine, and the sign-in page in both
// themes.
TEST(ShellEndToEnd, LocalPagesPermissionsPolicyAndThemes) {
    App app;
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete' && !!document.getElementById('stub');"))
        << app.log();
    json::Json window = app.window("ovra-window");
    EXPECT_EQ(window["visible"], true) << "visible at once in end-to-end test mode";
    EXPECT_EQ(window["title"], "Ovra: Your Private AI Assistant");
    EXPECT_EQ(window["url"], "ovra://localhost/e2e_testing_stub.html");
    EXPECT_EQ(window["width"], 1200);
    EXPECT_EQ(window["height"], 800);
    EXPECT_EQ(app.eval_json("ovra-window", "return window.ovraDesktopVersion;"), "0.5.11");

    ASSERT_TRUE(app.open("ovra-window", "ovra://localhost/login.html")) << app.log();
    EXPECT_EQ(app.eval_json("ovra-window", "return [location.origin, window.ovraDesktopVersion];"),
              (json::Json{"ovra://localhost", "0.5.11"}));

    // Further windows of any label, each with a local page.
    for (auto [window, webview] : {std::pair{"other-window", "other-view"}, std::pair{"settings-window", "settings-overlay"}}) {
        auto opened = app.open_window(window, webview, "ovra://localhost/index.html");
        ASSERT_TRUE(opened.ok) << opened.text;
    }
    ASSERT_TRUE(app.wait_until("other-view", "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';"));
    ASSERT_TRUE(app.wait_until("settings-overlay", "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';"));

    check_permissions(
        app, {
                 {"granted to every local page", "ovra-window", "get_web_theme", json::Json::object(), Want::allowed},
                 {"only the settings overlay", "ovra-window", "always_allow_tool",
                  {{"connectorId", "bash"}, {"toolName", "run"}}, Want::acl},
                 {"only the settings overlay", "ovra-window", "reset_local_configuration", json::Json::object(), Want::acl},
                 {"granted, and refused only for its missing arguments", "ovra-window", "export_pdf",
                  {{"fileName", "x.pdf"}}, Want::passes_acl},
                 {"a made-up name has no grant", "ovra-window", "no_such_command", json::Json::object(), Want::acl},
                 {"names are case-sensitive", "ovra-window", "Get_Web_Theme", json::Json::object(), Want::acl},
                 {"the log command", "ovra-window", "plugin:log|log", {{"level", "info"}, {"message", "from the page"}},
                  Want::allowed},
                 {"notification service commands are native only", "ovra-window", "plugin:notification|notify",
                  json::Json::object(), Want::acl},
                 {"local page in another window", "other-view", "get_web_theme", json::Json::object(), Want::allowed},
                 {"not in another web view", "other-view", "always_allow_tool", json::Json::object(), Want::acl},
                 {"the settings overlay", "settings-overlay", "always_allow_tool",
                  {{"connectorId", "bash"}, {"toolName", "run"}}, Want::passes_acl},
                 {"the settings overlay", "settings-overlay", "take_pending_settings_tab", json::Json::object(),
                  Want::passes_acl},
             });
    EXPECT_NE(app.log().find("[ovra-window] from the page"), std::string::npos) << "the page's log line reaches the app log";

    // Inline script on a local page is blocked by the policy the page was served with; the
    // page's own scripts ran.
    json::Json inline_run = app.eval_json("ovra-window", R"JS(
        const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
            (e) => resolve(e.violatedDirective), { once: true }));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.appendChild(s);
        return [window.__inlineRan === true, await violation, document.documentElement.hasAttribute('data-theme')];)JS");
    EXPECT_EQ(inline_run, (json::Json{false, "script-src-elem", true}));

    // Events reach the pages that listen: the theme follows the web app's report.
    fs::path artifacts = artifacts_dir();
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.documentElement.getAttribute('data-theme') === 'light';"));
    EXPECT_TRUE(app.snapshot("ovra-window", artifacts / "sign-in-light.png").ok);
    EXPECT_EQ(app.invoke("other-view", "report_web_theme", {{"theme", "dark"}}), (json::Json{{"ok", nullptr}}));
    EXPECT_TRUE(app.wait_until("ovra-window", "return document.documentElement.getAttribute('data-theme') === 'dark';"));
    EXPECT_TRUE(app.snapshot("ovra-window", artifacts / "sign-in-dark.png").ok);
    EXPECT_EQ(app.invoke("ovra-window", "get_web_theme"), (json::Json{{"ok", "dark"}}));
}

// A second start reaches the first instance, brings its window back and exits, with or without
// a deep link.
TEST(ShellEndToEnd, SecondLaunchBringsTheWindowBack) {
    App app;
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"kavrin-ovra://login?state=abc"}}) {
        SCOPED_TRACE(args.empty() ? "plain" : args[0]);
        ASSERT_TRUE(app.hide("ovra-window").ok);
        ASSERT_EQ(app.window("ovra-window")["visible"], false);
        EXPECT_EQ(app.launch_again(args), std::optional<int>(0));
        EXPECT_TRUE(app.window("ovra-window")["visible"].get<bool>());
    }
    EXPECT_EQ(app.window("ovra-window")["url"], "ovra://localhost/e2e_testing_stub.html") << "page state kept";
}

// A program without its web-process extension beside it: pages reach the app through the
// isolated relay instead, under the same permission rules.
TEST(ShellEndToEnd, WithoutTheExtensionPagesGoThroughTheRelay) {
    const fs::path dir = make_temp_dir("ovra-no-extension");
    const fs::path exe = dir / "ovra-desktop";
    std::error_code linked;
    fs::create_hard_link(OVRA_DESKTOP_E2E_EXE, exe, linked);
    if (linked) fs::copy_file(OVRA_DESKTOP_E2E_EXE, exe);
    {
        App app(exe.string());
        ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';"))
            << app.log();
        check_permissions(app, {
                                   {"granted to every local page", "ovra-window", "report_web_theme",
                                    {{"theme", "dark"}}, Want::allowed},
                                   {"only the settings overlay", "ovra-window", "always_allow_tool",
                                    {{"connectorId", "bash"}, {"toolName", "run"}}, Want::acl},
                               });
        EXPECT_EQ(app.invoke("ovra-window", "get_web_theme"), (json::Json{{"ok", "dark"}}));
    }
    fs::remove_all(dir);
}

// The hosted web app's stand-in over HTTPS on loopback, in the build whose service origin it is.
TEST(HostedEndToEnd, PermissionsFollowTheExactOriginTheWindowAndTheFrame) {
    StandIn standin;
    App app(OVRA_DESKTOP_E2E_EXE, standin.environment());
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    const std::string hosted = standin.origin() + "/";
    const std::string other = standin.other_origin() + "/";

    ASSERT_TRUE(app.open("ovra-window", hosted)) << app.log();
    EXPECT_EQ(app.eval_json("ovra-window", "return window.standin.bridges();"),
              (json::Json{{"api", "object"}, {"native", "undefined"}, {"version", "0.5.11"}}));
    auto opened = app.open_window("other-window", "other-view", hosted);
    ASSERT_TRUE(opened.ok) << opened.text;
    ASSERT_TRUE(app.wait_until("other-view", "return document.readyState === 'complete' && typeof window.__OVRA__ === 'object';"));

    check_permissions(app, {
                               {"web-app grant at the exact origin", "ovra-window", "get_web_theme", json::Json::object(),
                                Want::allowed},
                               {"the report the theme bridge makes", "ovra-window", "report_web_theme",
                                {{"theme", "dark"}}, Want::allowed},
                               {"settings-only command", "ovra-window", "always_allow_tool",
                                {{"connectorId", "bash"}, {"toolName", "run"}}, Want::acl},
                               {"the log command", "ovra-window", "plugin:log|log",
                                {{"level", "info"}, {"message", "hosted"}}, Want::allowed},
                               {"granted, and refused only for its missing arguments", "ovra-window", "export_pdf",
                                {{"fileName", "x.pdf"}}, Want::passes_acl},
                               {"the web-app grant is for the main window only", "other-view", "get_web_theme",
                                json::Json::object(), Want::acl},
                           });

    // Frames inside the hosted page get none of the IPC. A same-origin frame is the page's own
    // principal (it could call the top frame's functions directly anyway); a cross-origin one
    // cannot even reach the top frame's relay, so its theme report never arrives.
    json::Json same = app.eval_json("ovra-window", "return await window.standin.frame('/frame.html');");
    EXPECT_EQ(same["api"], "undefined") << same.dump();
    EXPECT_EQ(same["handler"], "undefined") << same.dump();
    EXPECT_EQ(same["native"], "undefined") << same.dump();
    EXPECT_EQ(app.invoke("ovra-window", "report_web_theme", {{"theme", "dark"}}), (json::Json{{"ok", nullptr}}));
    json::Json cross = app.eval_json("ovra-window", "return await window.standin.frame(" +
                                                        json::to_compact(json::Json(other + "frame.html")) + ");");
    EXPECT_EQ(cross, (json::Json{{"api", "undefined"},
                                 {"handler", "undefined"},
                                 {"ipc", "undefined"},
                                 {"native", "undefined"},
                                 {"topApi", "SecurityError"},
                                 {"topDispatch", "SecurityError"},
                                 {"version", "undefined"}}));
    EXPECT_EQ(app.invoke("ovra-window", "get_web_theme"), (json::Json{{"ok", "dark"}}));

    // The same page at another origin (another port) in the main window holds no grant.
    ASSERT_TRUE(app.open("ovra-window", other)) << app.log();
    check_permissions(app, {{"another origin", "ovra-window", "get_web_theme", json::Json::object(), Want::acl},
                            {"another origin", "ovra-window", "plugin:log|log",
                             {{"level", "info"}, {"message", "x"}}, Want::acl}});
}

// The program users run keeps end-to-end test mode (the stub page) but has no test control:
// nothing answers on the control's path, and none of its code is in the binary.
TEST(ShellEndToEnd, TheProductCarriesNoTestControl) {
    {
        std::ifstream in(OVRA_DESKTOP_EXE, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GT(bytes.size(), 0u);
        EXPECT_EQ(bytes.find("TestControl"), std::string::npos);
    }
    App product(OVRA_DESKTOP_EXE);
    for (int i = 0; i < 600 && product.log().find(" starting on ") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(product.log().find(" starting on "), std::string::npos) << product.log();
    auto answer = product.eval("ovra-window", "return 1;");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("org.freedesktop.DBus.Error.Unknown"), std::string::npos) << answer.text;
    EXPECT_TRUE(product.running());

    App e2e;
    EXPECT_TRUE(e2e.wait_until("ovra-window", "return document.readyState === 'complete';")) << e2e.log();
}

// Saves that a killed run interrupted leave their temporary files; the next start removes
// them from the configuration folder and every account folder, and nothing else.
TEST(ShellEndToEnd, TheStartRemovesTemporaryFilesOfInterruptedSaves) {
    const fs::path home = make_temp_dir("ovra-stale-temps");
    const fs::path config = home / "config" / "ai.kavrin.ovra";
    const std::vector<fs::path> stale{
        config / ".settings.json.0123456789abcdef.tmp",
        config / "accounts" / "e2e-test-account" / ".connector_state.json.89abcdef01234567.tmp",
        config / "accounts" / "e2e-test-account" / ".schedules-0f8fad5b-d9cb-469f-a165-70867728950e.tmp",
        config / "accounts" / "someone-else" / ".mcp_servers.json.fedcba9876543210.tmp",
    };
    const std::vector<fs::path> kept{
        config / "accounts" / "someone-else" / "notes.tmp",
        config / "accounts" / "someone-else" / ".notes.0123.tmp",
        config / "accounts" / "someone-else" / "nested" / ".deep.0123456789abcdef.tmp",
    };
    for (const auto& p : stale) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "{";
    }
    for (const auto& p : kept) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "{";
    }
    {
        App app(OVRA_DESKTOP_E2E_EXE, {{"XDG_CONFIG_HOME", (home / "config").string()}});
        ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
        for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
        for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    }
    fs::remove_all(home);
}
