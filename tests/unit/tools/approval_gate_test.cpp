/*
 * Tests the tool approval gate: how the wait time is chosen from an environment value, how request
 * payloads are built with hidden characters made visible, and the request and answer flow.
 * request_tool_approval sends a "tool:approval_request" event to the sink and waits;
 * respond_tool_approval resolves it by request id, and a timeout or deny_pending_approvals ends it
 * as Denied and sends "tool:approval_resolved". Pending requests are shared across calls, so
 * TearDown denies any left over to keep one test's requests from reaching the next.
 */
#include "tools/approvals/approval_gate.hpp"

#include "pipeline_fakes.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

namespace ovra::tools::approvals {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

// The default wait is 120 s, and the value is read only in end-to-end mode. Surrounding spaces and
// a plus sign are accepted; a valid value sets an info line in the shortest unit (1500 gives
// "1.5s"); zero, negative, non-numeric and overflowing values keep 120 s and set a warning quoting
// the raw text.
TEST(ApprovalTimeout, OnlyEndToEndModeReadsTheVariable) {
    struct Case {
        const char* name;
        bool e2e;
        std::optional<std::string> value;
        runtime::Duration want;
        std::optional<std::string> info;
        std::optional<std::string> warning;
    };
    const std::string kept = "using 120s";
    const Case cases[] = {
        {"trimmed", true, " 250 ", 250ms, "approval timeout set to 250ms", std::nullopt},
        {"plus sign, seconds", true, "+1500", 1500ms, "approval timeout set to 1.5s", std::nullopt},
        {"zero", true, "0", 120s, std::nullopt, "ignoring invalid OVRA_APPROVAL_TIMEOUT_MS=\"0\", using 120s"},
        {"negative", true, "-5", 120s, std::nullopt, "ignoring invalid OVRA_APPROVAL_TIMEOUT_MS=\"-5\", using 120s"},
        {"not a number", true, "soon", 120s, std::nullopt,
         "ignoring invalid OVRA_APPROVAL_TIMEOUT_MS=\"soon\", using 120s"},
        {"out of range", true, "99999999999999999999999", 120s, std::nullopt,
         "ignoring invalid OVRA_APPROVAL_TIMEOUT_MS=\"99999999999999999999999\", using 120s"},
        {"unset", true, std::nullopt, 120s, std::nullopt, std::nullopt},
        {"outside test mode", false, "250", 120s, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto choice = choose_approval_timeout(c.e2e, c.value);
        EXPECT_EQ(choice.wait, c.want);
        EXPECT_EQ(choice.info, c.info);
        EXPECT_EQ(choice.warning, c.warning);
    }
}

// Invisible code points are shown as [U+XXXX]; U+FE0F stays when it follows a character it can
// present, but is shown when it starts the text or follows another selector.
TEST(ApprovalRequest, ShowsHiddenCharactersAndReason) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"zero width space", "a\u200Bb", "a[U+200B]b"},
        {"tag character", "x\U000E0041", "x[U+E0041]"},
        {"emoji presentation kept", "\u2764\uFE0F", "\u2764\uFE0F"},
        {"lone selector at the start", "\uFE0F", "[U+FE0F]"},
        {"selector after selector", "\u2764\uFE0F\uFE0F", "\u2764\uFE0F[U+FE0F]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_hidden_chars(c.text), c.shown);
    }

    // Escaping reaches strings nested in objects and arrays while numbers pass unchanged, and an
    // absent reason or conversation becomes JSON null.
    json::Json input{{"q", "a\u200Bb"}, {"n", 1}, {"list", {"plain", "\uFE0F"}}};
    auto bare = approval_request_payload("approval-7", "c", "t", input, std::nullopt, std::nullopt);
    EXPECT_EQ(bare, (json::Json{{"request_id", "approval-7"},
                                {"connector_id", "c"},
                                {"tool_name", "t"},
                                {"input", {{"q", "a[U+200B]b"}, {"n", 1}, {"list", {"plain", "[U+FE0F]"}}}},
                                {"reason", nullptr},
                                {"conversation_id", nullptr}}));

    // With no destination the reason object has only kind and sources; setting one adds a
    // destination key.
    ApprovalReason reason{"untrusted_content", {"mail", "connector"}, std::nullopt};
    auto with_reason = approval_request_payload("approval-8", "c", "t", json::Json::object(), reason, "conv");
    EXPECT_EQ(with_reason["reason"], (json::Json{{"kind", "untrusted_content"}, {"sources", {"mail", "connector"}}}));
    EXPECT_EQ(with_reason["conversation_id"], "conv");
    reason.destination = "example.com";
    EXPECT_EQ(approval_request_payload("approval-9", "c", "t", nullptr, reason, std::nullopt)["reason"]["destination"],
              "example.com");
}

// A request runs as its own task; the test answers it the way the page would.
class ApprovalFlow : public ::testing::Test {
protected:
    // Ends any request a failed test left waiting, so it cannot leak into the next test.
    void TearDown() override { deny_pending_approvals(); }

    // Decisions go to the fixture's decision unless another slot is given, which lets a test run
    // two requests at once.
    runtime::TaskHandle start(runtime::Duration wait = 5s, std::optional<std::string> conversation = "conv-1",
                              std::optional<ApprovalDecision>* out = nullptr) {
        return runtime::spawn(run(sink, wait, conversation, out ? out : &decision));
    }
    // Static and given the sink by value, so the spawned task does not rely on the fixture object
    // for the sink.
    static runtime::Task<void> run(std::shared_ptr<RecordingSink> sink, runtime::Duration wait,
                                   std::optional<std::string> conversation, std::optional<ApprovalDecision>* out) {
        json::Json input = json::Json::object();
        input["message"] = "hi";
        *out = co_await request_tool_approval(sink, std::string("echo"), std::string("ask"), std::move(input),
                                              std::nullopt, conversation, wait);
    }
    // A 5 s bound turns a request that never ends into a test failure rather than a hang.
    void finish(const runtime::TaskHandle& task) {
        auto done = runtime::block_on(runtime::with_timeout(5s, task.join()));
        ASSERT_TRUE(done) << "the approval request never ended";
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::optional<ApprovalDecision> decision;
};

TEST_F(ApprovalFlow, AnswersReachTheWaitingRequestOnce) {
    struct Case {
        const char* name;
        bool approved;
        std::optional<bool> always;
        ApprovalDecision want;
    };
    const Case cases[] = {
        {"approved, always absent", true, std::nullopt, ApprovalDecision::ApprovedOnce},
        {"approved once", true, false, ApprovalDecision::ApprovedOnce},
        {"approved always", true, true, ApprovalDecision::ApprovedAlways},
        {"denied even with always", false, true, ApprovalDecision::Denied},
    };
    // The sink keeps every event, so n selects this case's request among those already recorded.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decision.reset();
        auto task = start();
        auto request = sink->wait_for("tool:approval_request", n++);
        std::string id = request["request_id"];
        EXPECT_TRUE(id.starts_with("approval-"));
        // The id arrives from the page on the main thread; answer from this thread.
        respond_tool_approval(id, c.approved, c.always.value_or(false));
        respond_tool_approval(id, true, true);  // a second answer changes nothing
        finish(task);
        EXPECT_EQ(decision, c.want);
    }
    // Answered requests send no resolved event; only timeouts and dropped requests do.
    EXPECT_TRUE(sink->payloads("tool:approval_resolved").empty());
    EXPECT_EQ(pending_approval_count(), 0u);
}

TEST_F(ApprovalFlow, AnUnansweredRequestIsDeniedAndAnnounced) {
    // With a 20 ms wait the request times out without an answer.
    auto task = start(20ms);
    auto request = sink->wait_for("tool:approval_request");
    finish(task);
    EXPECT_EQ(decision, ApprovalDecision::Denied);
    auto resolved = sink->wait_for("tool:approval_resolved");
    EXPECT_EQ(resolved, (json::Json{{"request_id", request["request_id"]},
                                    {"approved", false},
                                    {"conversation_id", "conv-1"}}));
    // The late answer finds nothing and does no harm.
    respond_tool_approval(request["request_id"], true, false);
    EXPECT_EQ(pending_approval_count(), 0u);
}

TEST_F(ApprovalFlow, DroppedPendingRequestsEndAsDenied) {
    std::optional<ApprovalDecision> other;
    auto first = start(5s, std::nullopt);
    auto second = start(5s, "conv-2", &other);
    // Waiting for the second request event ensures both are pending before they are dropped; the
    // return value is the number denied.
    sink->wait_for("tool:approval_request", 1);
    EXPECT_EQ(deny_pending_approvals(), 2u);
    finish(first);
    finish(second);
    EXPECT_EQ(decision, ApprovalDecision::Denied);
    EXPECT_EQ(other, ApprovalDecision::Denied);
    sink->wait_for("tool:approval_resolved", 1);
    for (const auto& resolved : sink->payloads("tool:approval_resolved")) EXPECT_EQ(resolved["approved"], false);
    // A second call finds nothing left and returns 0.
    EXPECT_EQ(deny_pending_approvals(), 0u);
}

}  // namespace
}  // namespace ovra::tools::approvals
