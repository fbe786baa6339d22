// The web view hooks in the real engine: frames told apart for the navigation policy, requests for
// a new window refused, the microphone for the hosted web app's main frame only, and keys for the
// page before the window's accelerators.

#include "app_driver.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::e2e;

namespace {

std::string quoted(const std::string& text) {
    return json::to_compact(json::Json(text));
}

// The policy window's notes once there are more than `seen` of them (or after 20 s).
json::Json policy_calls_past(App& app, const std::string& webview, std::size_t seen) {
    json::Json calls;
    for (int i = 0; i < 400 && (calls = app.policy_calls(webview)).size() <= seen; ++i)
        std::this_thread::sleep_for(50ms);
    return calls;
}

// The app's windows shown on the display, by xdotool; -1 when it could not tell.
int shown_windows(App& app, const std::string& display, const fs::path& dir) {
    fs::path out = dir / "windows.txt";
    std::error_code ec;
    fs::remove(out, ec);
    Child search({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid()), ""}, {{"DISPLAY", display}},
                 out);
    auto status = search.wait_exit(20s);
    if (!status || *status > 1) return -1;  // 1: none found
    std::ifstream in(out);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += !line.empty();
    return lines;
}

}  // namespace

// A page that answers the ping of hooks.frame, as the frame's own document.
constexpr const char* kAnsweringPage =
    "<!doctype html><script>addEventListener('message', (e) => e.source.postMessage({answer: "
    "String(location.protocol)}, '*'));</script>";

// Frames of another site, or built from a data: or blob: URL, load without the policy hearing
// of them; the main frame's move to any of them goes to the policy, which refuses it before
// anything loads.
TEST(WebViewHooks, SubFrameNavigationsLoadAndMainFrameOnesGoToThePolicy) {
    StandIn standin;
    App app(OVRA_DESKTOP_E2E_EXE, standin.environment());
    const std::string hosted = standin.origin() + "/";
    const std::string other = standin.other_origin() + "/";
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    auto opened = app.open_policy_window("policy-window", "policy-view", hosted + "hooks.html", hosted);
    ASSERT_TRUE(opened.ok) << opened.text;
    ASSERT_TRUE(app.wait_until("policy-view", "return document.readyState === 'complete' && !!window.hooks;"))
        << app.log();
    const std::string page = quoted(kAnsweringPage);
    const std::string data_url = "'data:text/html,' + encodeURIComponent(" + page + ")";
    const std::string blob_url = "URL.createObjectURL(new Blob([" + page + "], {type: 'text/html'}))";

    struct Case {
        const char* name;
        std::string url;  // a script expression
        json::Json answer;
    };
    const std::vector<Case> frames{
        {"another site", quoted(other + "hooks.html"), standin.other_origin()},
        {"data:", data_url, "data:"},
        {"blob:", blob_url, "blob:"},
    };
    for (const auto& c : frames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.eval_json("policy-view", "return await window.hooks.frame(" + c.url + ", '', {ping: 1});"),
                  c.answer)
            << app.log();
    }
    EXPECT_EQ(app.policy_calls("policy-view"), json::Json::array()) << "no frame's load reached the policy";

    const std::vector<Case> moves{
        {"another site", quoted(other + "hooks.html?top"), nullptr},
        {"blob:", blob_url, nullptr},
        {"data:", data_url, nullptr},
    };
    std::size_t seen = 0;
    for (const auto& c : moves) {
        SCOPED_TRACE(c.name);
        auto url = app.eval_json("policy-view", "const to = " + c.url + "; location.href = to; return to;");
        ASSERT_TRUE(url.is_string());
        json::Json calls = policy_calls_past(app, "policy-view", seen);
        ASSERT_EQ(calls.size(), seen + 1) << calls.dump();
        EXPECT_EQ(calls[seen], url);
        ++seen;
        EXPECT_EQ(app.eval_json("policy-view", "return location.href;"), hosted + "hooks.html");
    }
}

// A link that asks for a new window and a script that opens one reach the window's new-window
// handler with their URL, and no window opens.
TEST(WebViewHooks, NewWindowRequestsReachTheirHandlerAndOpenNothing) {
    StandIn standin;
    fs::path dir = make_temp_dir("ovra-new-window");
    OwnDisplay display(dir);
    App app(OVRA_DESKTOP_E2E_EXE, standin.environment({{"DISPLAY", display.name}}));
    const std::string hosted = standin.origin() + "/";
    const std::string other = standin.other_origin() + "/";
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open_policy_window("policy-window", "policy-view", hosted + "hooks.html", hosted).ok);
    ASSERT_TRUE(app.wait_until("policy-view", "return document.readyState === 'complete' && !!window.hooks;"))
        << app.log();
    int windows = shown_windows(app, display.name, dir);
    ASSERT_GT(windows, 0);

    struct Case {
        const char* name;
        std::string url;
        std::string script;  // given `to`
        json::Json returns;
    };
    const std::vector<Case> cases{
        {"a link with target _blank", other + "hooks.html?link",
         "const a = document.createElement('a'); a.href = to; a.target = '_blank'; a.textContent = 'out'; "
         "document.body.append(a); a.click(); a.remove(); return null;",
         nullptr},
        {"window.open", other + "hooks.html?open", "return window.open(to) === null;", true},
        {"window.open on the allowed prefix", hosted + "hooks.html?open", "return window.open(to) === null;", true},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.eval_json("policy-view", "const to = " + quoted(c.url) + "; " + c.script), c.returns);
        json::Json calls = policy_calls_past(app, "policy-view", seen);
        ASSERT_EQ(calls.size(), seen + 1) << calls.dump();
        EXPECT_EQ(calls[seen], (json::Json{{"new_window", c.url}}));
        ++seen;
        EXPECT_EQ(app.eval_json("policy-view", "return location.href;"), hosted + "hooks.html");
    }
    EXPECT_EQ(shown_windows(app, display.name, dir), windows);
    EXPECT_EQ(app.policy_calls("policy-view").size(), cases.size()) << "each request heard once";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Only the hosted web app's main frame gets the microphone, and only the microphone.
TEST(WebViewHooks, OnlyTheWebAppsMainFrameGetsTheMicrophone) {
    StandIn standin;
    App app(OVRA_DESKTOP_E2E_EXE, standin.environment());
    const std::string hosted = standin.origin() + "/";
    const std::string other = standin.other_origin() + "/";
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open("ovra-window", hosted + "hooks.html")) << app.log();

    auto in_frame = [](const std::string& url, const char* allow) {
        return "return await window.hooks.frame(" + quoted(url) + ", '" + allow + "', {mic: {audio: true}});";
    };
    const std::string main_frame = "return await window.hooks.mic({audio: true});";
    struct Case {
        const char* name;
        std::string script;
        std::string want;
    };
    // In this order: a frame that WebKit stops before it asks, then the main frame; the main
    // frame again (WebKit does not ask twice), then frames that WebKit would let ask.
    const std::vector<Case> cases{
        {"a frame of another site, first", in_frame(other + "hooks.html", ""), "NotAllowedError"},
        {"the main frame", main_frame, "granted"},
        {"the main frame again", main_frame, "granted"},
        {"a frame on the service origin, allowed the microphone", in_frame(hosted + "hooks.html", "microphone"),
         "NotAllowedError"},
        {"a frame on the service origin", in_frame(hosted + "hooks.html", ""), "NotAllowedError"},
        {"a frame of another site, allowed the microphone", in_frame(other + "hooks.html", "microphone"),
         "NotAllowedError"},
        {"a frame of another site", in_frame(other + "hooks.html", ""), "NotAllowedError"},
        {"camera", "return await window.hooks.mic({video: true});", "NotAllowedError"},
        {"camera and microphone", "return await window.hooks.mic({audio: true, video: true});", "NotAllowedError"},
        {"the main frame once more", main_frame, "granted"},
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
    ASSERT_TRUE(
        app.wait_until("local-view", "return location.protocol === 'ovra:' && document.readyState === 'complete';"))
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
    App app(OVRA_DESKTOP_E2E_EXE, standin.environment({{"DISPLAY", display.name}}));
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open("ovra-window", standin.origin() + "/hooks.html")) << app.log();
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
