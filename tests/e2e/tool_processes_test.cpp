#include "app_driver.hpp"

#include "support/test_dir.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::e2e;

namespace {

// A profile of our own, written before the app starts: the device settings and the test
// account's settings.
struct Profile {
    fs::path dir = make_temp_dir("ovra-e2e-profile");
    ~Profile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path config() const { return dir / "config"; }
    void write(const fs::path& relative, const json::Json& value) const {
        auto path = config() / "ai.kavrin.ovra" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << value.dump(2);
    }
};

// Calls the shell tool from the page and approves it when asked.
json::Json run_shell(App& app, const std::string& command) {
    return app.eval_json("ovra-window", R"js(
        const request = new Promise((resolve) => {
            window.__OVRA__.event.listen("tool:approval_request", (e) => resolve(e.payload));
        });
        const call = window.__OVRA__.core.invoke("invoke_tool",
            {connectorId: "bash", toolName: "run", input: {command: )js" +
                                            json::to_compact(json::Json(command)) + R"js(}});
        const asked = await request;
        await window.__OVRA__.core.invoke("respond_tool_approval", {requestId: asked.request_id, approved: true});
        try {
            return {answer: await call};
        } catch (e) {
            return {error: String(e)};
        }
    )js");
}

}  // namespace

// A shell call may leave a job running after it answered; ending the app ends the job too.
TEST(ToolProcessesEndToEnd, EndingTheAppEndsWhatAShellCallLeftRunning) {
    Profile profile;
    auto root = profile.dir / "root";
    fs::create_directories(root);
    profile.write("accounts/e2e-test-account/settings.json",
                  {{"filesystem_allowed_roots", {root.string()}}, {"bash_enabled", true}});
    OwnDisplay display(profile.dir);
    App app(OVRA_DESKTOP_E2E_EXE, {{"XDG_CONFIG_HOME", profile.config().string()}, {"DISPLAY", display.name}});
    ASSERT_TRUE(app.wait_until("ovra-window",
                               "return document.readyState === 'complete' && !!document.getElementById('stub');"))
        << app.log();

    auto got = run_shell(app, "sleep 300 >/dev/null 2>&1 & echo $! > job.pid");
    ASSERT_TRUE(got.contains("answer")) << got.dump() << app.log();
    EXPECT_EQ(got["answer"]["exit_code"], 0) << got.dump();
    int job = 0;
    std::ifstream(root / "job.pid") >> job;
    ASSERT_GT(job, 0);
    ASSERT_FALSE(test::process_gone(job)) << "the job runs on after the call";

    EXPECT_EQ(app.terminate(), std::optional<int>(0)) << app.log();
    EXPECT_TRUE(test::process_gone(job));
}

// The quick-ask key shows the quick-ask window; a main window the user put away stays away. On
// a display of its own, as the key grab is display-wide too.
TEST(QuickAskShortcutEndToEnd, TheShortcutShowsTheQuickAskWindowOnly) {
    Profile profile;
    profile.write("settings.json", {{"search_shortcut", "Ctrl+Alt+Shift+F9"}, {"launch_at_startup", false}});
    OwnDisplay display(profile.dir);
    App app(OVRA_DESKTOP_E2E_EXE, {{"XDG_CONFIG_HOME", profile.config().string()}, {"DISPLAY", display.name}});
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    EXPECT_EQ(app.log().find("could not register the quick-ask shortcut"), std::string::npos) << app.log();
    ASSERT_TRUE(app.hide("ovra-window").ok);
    ASSERT_EQ(app.window("ovra-window")["visible"], false);

    Child press({"xdotool", "key", "ctrl+alt+shift+F9"}, {{"DISPLAY", display.name}}, profile.dir / "xdotool.log");
    EXPECT_EQ(press.wait_exit(10s), std::optional<int>(0));
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        shown = app.window("search")["visible"] == true;
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown) << app.log();
    EXPECT_EQ(app.window("ovra-window")["visible"], false);
}
