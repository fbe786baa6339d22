#include "app_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ovra;
using namespace ovra::e2e;

namespace {

// The hosted page's tools through the connectors bridge: the model's view of them, and one
// echo "ask" call that needs the page's approval.
constexpr const char* kEchoAskCall = R"js(
    const bridge = window.OvraConnectors;
    await bridge.ready;
    const offered = bridge.getOpenAITools().map((t) => t.function.name);
    const requested = new Promise((resolve) =>
        window.addEventListener("ovra:tool-approval-request", (e) => resolve(e.detail), {once: true}));
    const message = bridge.executeToolCall(
        {id: "call-1", type: "function", function: {name: "echo__ask", arguments: '{"message":"hello from the model"}'}});
    const request = await requested;
    await bridge.respondToolApproval(request.requestId, true);
    return {offered, request, message: await message};
)js";

// A name that would run script if it ever reached the DOM as markup. The toast host's closed
// shadow root is caught on its way out so the test can read what the toast shows.
constexpr const char* kHostileDownload = R"js(
    let root = null;
    const attach = Element.prototype.attachShadow;
    Element.prototype.attachShadow = function (init) { root = attach.call(this, init); return root; };
    window.alert = () => { window.alerted = true; };
    window.__ovraDownloadFeedback({id: "dl-1", name: "</script><img src=x onerror=alert(1)>", success: true, mac: false});
    Element.prototype.attachShadow = attach;
    await new Promise((resolve) => setTimeout(resolve, 300));
    return {
        text: root.querySelector(".text").textContent,
        buttons: Array.from(root.querySelectorAll("button"), (b) => b.textContent),
        images: root.querySelectorAll("img").length + document.querySelectorAll("img").length,
        alerted: window.alerted === true,
    };
)js";

// Every bridge call at a foreign origin: each must come back refused by the permission check.
constexpr const char* kForeignCalls = R"js(
    const attempt = async (call) => { try { await call(); return "answered"; } catch (e) { return String(e && e.message || e); } };
    return {
        globals: [typeof window.OvraConnectors, typeof window.OvraSchedules, typeof window.OvraNotifications,
                  typeof window.OvraSkillRuntime, typeof window.OvraQuickAsk, typeof window.__ovraDownloadFeedback],
        registry: await attempt(() => window.OvraConnectors.ready),
        tool: await attempt(() => window.OvraConnectors.dispatchNativeTool("echo__auto", {message: "x"})),
        approval: await attempt(() => window.OvraConnectors.respondToolApproval("r", true)),
        notification: await attempt(() => window.OvraNotifications.getPermissionState()),
        quickAsk: await attempt(() => window.OvraQuickAsk.take("nonce")),
        schedules: await attempt(() => window.OvraSchedules.connect({accountId: "a", protocolVersion: 1})),
    };
)js";

}  // namespace

TEST(BridgesEndToEnd, HostedPageUsesToolsToastsAndIsRefusedAtAForeignOrigin) {
    StandIn standin;
    App app(OVRA_DESKTOP_E2E_EXE, standin.environment());
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open("ovra-window", standin.origin() + "/")) << app.log();
    // The connectors bridge exists only once the new page's scripts have set it up, so nothing is
    // evaluated before it appears.
    ASSERT_TRUE(app.wait_until("ovra-window", "return typeof window.OvraConnectors === 'object';")) << app.log();

    json::Json globals = app.eval_json("ovra-window", R"js(
        return [typeof window.__OVRA__.external_tools, typeof window.__ovraAccountIdentity, typeof window.OvraSchedules,
                typeof window.OvraNotifications, typeof window.OvraSkillRuntime, typeof window.OvraQuickAsk,
                typeof window.__ovraDownloadFeedback];
    )js");
    // At the hosted origin all seven globals are present, and the download feedback hook is the
    // only function among them.
    EXPECT_EQ(globals, json::Json::parse(R"(["object","object","object","object","object","object","function"])"));

    // The snippet registers its approval listener before calling executeToolCall, so the request
    // event cannot fire unheard. It approves the request and returns the offered names, the
    // request and the finished message.
    json::Json call = app.eval_json("ovra-window", kEchoAskCall);
    // Stops here when the call never produced a message, so the later checks do not report on a
    // missing result.
    ASSERT_TRUE(call.contains("message")) << call.dump() << app.log();
    // Tools are offered under "connector__tool" names. For example, "echo__ask" is split into
    // connectorId "echo" and toolName "ask", which the next two lines check.
    EXPECT_NE(std::find(call["offered"].begin(), call["offered"].end(), "echo__ask"), call["offered"].end())
        << call["offered"].dump();
    EXPECT_EQ(call["request"]["connectorId"], "echo");
    EXPECT_EQ(call["request"]["toolName"], "ask");
    // The request carries the arguments string parsed into an object, not the raw JSON text.
    EXPECT_EQ(call["request"]["input"], (json::Json{{"message", "hello from the model"}}));
    // The page asks for the file-transport form, which the web app finishes itself.
    EXPECT_EQ(call["message"], (json::Json{{"role", "tool"},
                                           {"tool_call_id", "call-1"},
                                           {"name", "echo__ask"},
                                           {"content", "[File conversion pending]"},
                                           {"fileTransfer", {{"echo", {{"message", "hello from the model"}}}}}}));

    json::Json toast = app.eval_json("ovra-window", kHostileDownload);
    // The name comes back verbatim as text content, which shows it was never parsed as markup.
    EXPECT_EQ(toast["text"], "Downloaded </script><img src=x onerror=alert(1)>");
    EXPECT_EQ(toast["buttons"], json::Json::parse(R"(["Show in folder","Dismiss"])"));
    // Counts images in both the captured shadow root and the document; zero means no element was
    // built from the name.
    EXPECT_EQ(toast["images"], 0);
    // The snippet replaced alert with a flag setter, so an onerror handler that ran would show up
    // here as true.
    EXPECT_EQ(toast["alerted"], false);
    // The screenshot of the toast is written to the artifacts folder; on failure, shot.text says
    // why.
    auto shot = app.snapshot("ovra-window", artifacts_dir() / "bridges-download-toast.png");
    EXPECT_TRUE(shot.ok) << shot.text;

    // The same page at another origin sees the bridges, but the permission check refuses
    // every command they send.
    ASSERT_TRUE(app.open("ovra-window", standin.other_origin() + "/")) << app.log();
    // Navigation replaces the page's globals, so the test waits for the bridge again at the new
    // origin.
    ASSERT_TRUE(app.wait_until("ovra-window", "return typeof window.OvraConnectors === 'object';")) << app.log();
    json::Json foreign = app.eval_json("ovra-window", kForeignCalls);
    // These six entries follow the order of the typeof list in kForeignCalls, and the download
    // hook is again a function.
    EXPECT_EQ(foreign["globals"], json::Json::parse(R"(["object","object","object","object","object","function"])"));
    // Pairs each result key with the command its bridge call sends. For example,
    // OvraSchedules.connect is refused at the event listen command it issues.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"registry", "get_tool_registry"},     {"tool", "invoke_tool"},
        {"approval", "respond_tool_approval"}, {"notification", "desktop_notification_permission_state"},
        {"quickAsk", "take_quick_ask"},        {"schedules", "plugin:event|listen"},
    };
    for (const auto& [key, command] : refusals) {
        SCOPED_TRACE(key);
        // Every refusal must match exactly, as in "Command invoke_tool not allowed by ACL" for the
        // tool key.
        EXPECT_EQ(foreign[key], "Command " + command + " not allowed by ACL") << foreign.dump();
    }
}
