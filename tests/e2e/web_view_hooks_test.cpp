// The web view hooks in the real engine: frames told apart for the navigation policy, the
// microphone for the hosted web app's main frame only, and keys for the page before the
// window's accelerators.

#include "app_driver.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::e2e;

namespace {

std::string quoted(const std::string& text) {
    return json::to_compact(json::Json(text));
}

}  // namespace

// A frame of another site loads without the policy hearing of it; the main frame's move to
// that site goes to the policy, which refuses it before any request leaves.
TEST(WebViewHooks, SubFrameNavigationsLoadAndMainFrameOnesGoToThePolicy) {
    StandIn standin;
    App app(OVRA_DESKTOP_E2E_EXE, {{"OVRA_TEST_ORIGIN_CERT", standin.certificate().string()}});
    const std::string hosted = StandIn::origin() + "/";
    const std::string other = StandIn::other_origin() + "/";
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    auto opened = app.open_policy_window("policy-window", "policy-view", hosted + "hooks.html", hosted);
    ASSERT_TRUE(opened.ok) << opened.text;
    ASSERT_TRUE(app.wait_until("policy-view", "return document.readyState === 'complete' && !!window.hooks;"))
        << app.log();

    EXPECT_EQ(app.eval_json("policy-view",
                            "return await window.hooks.frame(" + quoted(other + "hooks.html") + ", '', {ping: 1});"),
              StandIn::other_origin());
    EXPECT_EQ(app.policy_calls("policy-view"), json::Json::array()) << "the frame's load never reached the policy";

    const std::string away = other + "hooks.html?top";
    ASSERT_TRUE(app.eval("policy-view", "location.href = " + quoted(away) + "; return true;").ok);
    for (int i = 0; i < 200 && app.policy_calls("policy-view").empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app.policy_calls("policy-view"), json::Json::array({away}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app.eval_json("policy-view", "return location.href;"), hosted + "hooks.html");
}

// Only the hosted web app's main frame gets the microphone, and only the microphone.
TEST(WebViewHooks, OnlyTheWebAppsMainFrameGetsTheMicrophone) {
    StandIn standin;
    App app(OVRA_DESKTOP_E2E_EXE, {{"OVRA_TEST_ORIGIN_CERT", standin.certificate().string()}});
    const std::string hosted = StandIn::origin() + "/";
    const std::string other = StandIn::other_origin() + "/";
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open("ovra-window", hosted + "hooks.html")) << app.log();

    struct Case {
        const char* name;
        std::string script;
        std::string want;
    };
    const std::vector<Case> cases{
        {"microphone, main frame", "return await window.hooks.mic({audio: true});", "granted"},
        {"camera", "return await window.hooks.mic({video: true});", "NotAllowedError"},
        {"camera and microphone", "return await window.hooks.mic({audio: true, video: true});", "NotAllowedError"},
        {"a frame on the service origin",
         "return await window.hooks.frame(" + quoted(hosted + "hooks.html") + ", 'microphone', {mic: {audio: true}});",
         "NotAllowedError"},
        {"a frame of another site",
         "return await window.hooks.frame(" + quoted(other + "hooks.html") + ", 'microphone', {mic: {audio: true}});",
         "NotAllowedError"},
        {"the main frame again", "return await window.hooks.mic({audio: true});", "granted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.eval_json("ovra-window", c.script), c.want) << app.log();
    }
    EXPECT_NE(app.log().find("refused a media capture request (type 0)"), std::string::npos);
    EXPECT_NE(app.log().find("refused a media capture request (type 2)"), std::string::npos);

    // A local page is not the service origin.
    ASSERT_TRUE(app.open_window("local-window", "local-view", "ovra://localhost/login.html").ok);
    // The new view's first document is about:blank, complete at once: wait for the page itself.
    ASSERT_TRUE(app.wait_until("local-view",
                               "return location.protocol === 'ovra:' && document.readyState === 'complete';"))
        << app.log();
    EXPECT_EQ(app.eval_json("local-view", R"JS(
        try { (await navigator.mediaDevices.getUserMedia({audio: true})).getTracks().forEach((t) => t.stop());
              return 'granted'; } catch (e) { return e.name; })JS"),
              "NotAllowedError");
}

// A key the page handles stays with the page; one it leaves unhandled reaches the window's
// accelerators.
TEST(WebViewHooks, UnhandledKeysReachTheWindowsAccelerators) {
    StandIn standin;
    // A display of its own: on the shared one another test's window can take the focus and
    // the keys.
    fs::path dir = make_temp_dir("ovra-keys");
    OwnDisplay display(dir);
    App app(OVRA_DESKTOP_E2E_EXE,
            {{"OVRA_TEST_ORIGIN_CERT", standin.certificate().string()}, {"DISPLAY", display.name}});
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open("ovra-window", StandIn::origin() + "/hooks.html")) << app.log();
    ASSERT_TRUE(app.add_accelerator("ovra-window", "<Control>k").ok);
    ASSERT_TRUE(app.add_accelerator("ovra-window", "<Control>j").ok);

    std::string focus =
        "id=$(xdotool search --name 'Ovra: Your Private AI Assistant' | head -1) && xdotool windowfocus --sync $id && "
        "xdotool mousemove --window $id 200 200 click 1 && sleep 0.3 && xdotool key ctrl+k && sleep 0.3 && "
        "xdotool key ctrl+j && sleep 0.3 && xdotool key a";
    ASSERT_EQ(app.run_in_session({"sh", "-c", focus}), std::optional<int>(0));
    ASSERT_TRUE(app.wait_until("ovra-window", "return window.hooks.keys().length >= 3;")) << app.log();
    EXPECT_EQ(app.eval_json("ovra-window", "return window.hooks.keys();"), (json::Json{"ctrl+k", "ctrl+j", "a"}));
    for (int i = 0; i < 100 && app.accelerator_count("<Control>j") == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app.accelerator_count("<Control>j"), 1) << "left unhandled by the page";
    EXPECT_EQ(app.accelerator_count("<Control>k"), 0) << "the page handled it";
    std::error_code ec;
    fs::remove_all(dir, ec);
}
