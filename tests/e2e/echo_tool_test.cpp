#include "app_driver.hpp"

#include <gtest/gtest.h>

using namespace ovra;
using namespace ovra::e2e;

// The whole road of one tool call in the real app: the page calls the echo connector's "ask"
// tool, the approval request reaches the page as an event, the page answers it, and the call
// comes back with the echoed input.
TEST(ToolCallEndToEnd, EchoAskWaitsForTheApprovalAndAnswers) {
    App app;
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete' && !!document.getElementById('stub');"))
        << app.log();
    json::Json got = app.eval_json("ovra-window", R"js(
        const request = new Promise((resolve) => {
            window.__OVRA__.event.listen("tool:approval_request", (e) => resolve(e.payload));
        });
        const call = window.__OVRA__.core.invoke("invoke_tool",
            {connectorId: "echo", toolName: "ask", input: {message: "hello from the page"}});
        const asked = await request;
        await window.__OVRA__.core.invoke("respond_tool_approval", {requestId: asked.request_id, approved: true});
        try {
            return {asked, answer: await call};
        } catch (e) {
            return {asked, error: String(e)};
        }
    )js");
    ASSERT_TRUE(got.contains("answer")) << got.dump() << app.log();
    EXPECT_EQ(got["asked"]["connector_id"], "echo");
    EXPECT_EQ(got["asked"]["tool_name"], "ask");
    EXPECT_EQ(got["answer"], (json::Json{{"echo", {{"message", "hello from the page"}}}})) << got.dump();
}
