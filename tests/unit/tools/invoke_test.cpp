/*
 * Tests invoke_registered_tool, the pipeline that checks a tool call against the registry's
 * connectors, connector state, policies and approval gate before calling the connector. Env sets
 * up a registry with a recording gate that always answers Denied, a recording host and a fake
 * connector "c". Each test adjusts state through update_state and runs one ToolInvocation to
 * completion with block_on. The cases pin down several behaviours: the order and wording of
 * refusals, when a question is asked and with which reason kind, and how "always" answers are
 * stored. They also cover auto-approval pinned to a definition fingerprint, the single retry over
 * a fresh session, error truncation, tag stripping of results, and the built-in result reader.
 */
#include "tools/registry/invoke.hpp"

#include "pipeline_fakes.hpp"
#include "tools/approvals/approval_gate.hpp"
#include "tools/exposure/exposure.hpp"
#include "tools/registry/fingerprint.hpp"
#include "tools/result_store/result_store.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnector;
using testing::FakeSession;
using testing::RecordingGate;
using testing::RecordingHost;
using testing::RecordingSink;
using testing::tool;

// Reduces a result to "ok" or the error's written text, so success and each refusal compare as one
// string.
std::string outcome_text(const ToolResult& r) { return r ? std::string("ok") : write_tool_error(r.error()); }

// Because the gate answers Denied, any question the pipeline asks ends as "tool call not approved"
// and is recorded in gate->asked().
struct Env {
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>(ApprovalDecision::Denied);
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<FakeConnector> c = std::make_shared<FakeConnector>("c");

    Env() {
        (void)registry->install_approval_gate(gate);
        (void)registry->install_registry_host(host);
        (void)registry->register_connector(c);
    }
    // update_state's callback must return a bool. This wrapper applies f and always returns true.
    void change(const std::function<void(ConnectorState&)>& f) {
        (void)registry->update_state([&](ConnectorState& s) {
            f(s);
            return true;
        });
    }
    // Registers a second connector "u" marked untrusted. File-changing calls on "c" then meet the
    // untrusted-content refusal or question, even without "u" in allowed_connector_ids.
    void add_untrusted() {
        auto u = std::make_shared<FakeConnector>("u");
        u->trusted = false;
        (void)registry->register_connector(u);
    }
    // The default invocation targets tool "t" on "c" with an empty object. It has no run_id, so it
    // is not a scheduled run.
    ToolInvocation call(json::Json input = json::Json::object()) {
        ToolInvocation i;
        i.registry = registry;
        i.connector_id = "c";
        i.tool_name = "t";
        i.input = std::move(input);
        return i;
    }
    ToolResult run(ToolInvocation i) { return runtime::block_on(invoke_registered_tool(std::move(i))); }
};

// Every refusal and question of the pipeline, in its fixed order: each case sets up what an
// earlier step must win over.
TEST(InvokePipeline, RefusalOrderAndTexts) {
    // The zero width space in the value makes this input hidden text.
    const json::Json hidden_input{{"q", "a\u200Bb"}};
    // Sets both the always-allowed entry and an AutoApprove policy for c/t, the combination the
    // cases below test against refusals and questions.
    auto always_allowed = [](ConnectorState& s) {
        s.always_allowed["c"]["t"] = "";
        s.tool_policies["c"]["t"] = ToolPolicy::AutoApprove;
    };
    struct Case {
        const char* name;
        std::function<ToolInvocation(Env&)> setup;
        std::string want;
        std::optional<std::string> asked;  // reason kind of the approval question; "" without reason
    };
    const Case cases[] = {
        {"unknown connector",
         [](Env& e) {
             auto i = e.call();
             i.connector_id = "nope";
             return i;
         },
         "unknown connector: nope", std::nullopt},
        {"read-only run limit comes before the disabled list",
         [](Env& e) {
             // The connector is disabled here too. The read-only refusal text shows that the
             // read-only limit is checked first.
             e.change([](ConnectorState& s) { s.disabled_connectors.insert("c"); });
             auto i = e.call();
             i.read_only = true;
             return i;
         },
         "access denied: Tool is not permitted by this scheduled task's read-only access", std::nullopt},
        {"disabled comes before readiness",
         [](Env& e) {
             e.change([](ConnectorState& s) { s.disabled_connectors.insert("c"); });
             // Readiness would fail as well, but the disabled check wins. The loop also checks
             // that the status is never asked for in this case.
             e.c->not_ready = "Enable shell access";
             return e.call();
         },
         "connector disabled", std::nullopt},
        {"not ready carries its reason",
         [](Env& e) {
             e.c->not_ready = "Enable shell access";
             return e.call();
         },
         "connector is not ready: Enable shell access", std::nullopt},
        {"disabled tool stays disabled when always allowed",
         [](Env& e) {
             e.change([](ConnectorState& s) {
                 // An explicit Disable policy wins over the always-allowed entry.
                 s.tool_policies["c"]["t"] = ToolPolicy::Disable;
                 s.always_allowed["c"]["t"] = "";
             });
             return e.call();
         },
         "tool disabled", std::nullopt},
        {"untrusted content refuses a file change in a scheduled run",
         [](Env& e) {
             e.add_untrusted();
             e.c->hints.changes_files = true;
             auto i = e.call();
             // A run_id plus allowed_connector_ids marks a scheduled run. There, untrusted content
             // refuses instead of asking.
             i.run_id = "run-1";
             i.allowed_connector_ids = std::vector<std::string>{"c", "u"};
             return i;
         },
         "access denied: " + std::string(kRefuseUntrustedContent), std::nullopt},
        {"always allowed lifts that refusal",
         [&](Env& e) {
             e.add_untrusted();
             e.c->hints.changes_files = true;
             // With c/t always allowed, the same file-changing call runs.
             e.change(always_allowed);
             auto i = e.call();
             i.run_id = "run-1";
             i.allowed_connector_ids = std::vector<std::string>{"c", "u"};
             return i;
         },
         "ok", std::nullopt},
        {"hidden text in a scheduled run stays refused when always allowed",
         [&](Env& e) {
             // outbound together with hidden input is refused in a scheduled run even though c/t
             // is always allowed.
             e.c->hints.outbound = true;
             e.change(always_allowed);
             auto i = e.call(hidden_input);
             i.run_id = "run-1";
             i.allowed_connector_ids = std::vector<std::string>{"c"};
             return i;
         },
         "access denied: " + std::string(kRefuseHiddenText), std::nullopt},
        {"untrusted content asks outside scheduled runs",
         [](Env& e) {
             e.add_untrusted();
             e.c->hints.changes_files = true;
             // Outside a scheduled run the same situation becomes a question with reason kind
             // "untrusted_write".
             return e.call();
         },
         "tool call not approved", "untrusted_write"},
        {"always allowed skips that question",
         [&](Env& e) {
             e.add_untrusted();
             e.c->hints.changes_files = true;
             e.change(always_allowed);
             return e.call();
         },
         "ok", std::nullopt},
        {"hidden text asks even when always allowed",
         [&](Env& e) {
             e.c->hints.outbound = true;
             e.change(always_allowed);
             // Outside a scheduled run hidden text still asks despite always-allowed, with reason
             // kind "hidden_text".
             return e.call(hidden_input);
         },
         "tool call not approved", "hidden_text"},
        {"a read-only call without explicit policy runs without asking",
         [](Env& e) {
             e.c->set_tools({tool("t", ToolPolicy::Ask)});
             // With only the tool's default Ask and a read-only call, the call runs unasked.
             e.c->read_only_call = true;
             return e.call();
         },
         "ok", std::nullopt},
        {"the default policy ask asks without a reason",
         [](Env& e) {
             e.c->set_tools({tool("t", ToolPolicy::Ask)});
             return e.call();
         },
         "tool call not approved", ""},
        {"an explicit ask wins over the read-only call",
         [](Env& e) {
             e.c->read_only_call = true;
             // A policy set in state counts as explicit. Ask then asks even for a read-only call.
             e.change([](ConnectorState& s) { s.tool_policies["c"]["t"] = ToolPolicy::Ask; });
             return e.call();
         },
         "tool call not approved", ""},
        {"a scheduled run that approves automatically does not ask",
         [](Env& e) {
             e.c->set_tools({tool("t", ToolPolicy::Ask)});
             auto i = e.call();
             i.run_id = "run-1";
             i.allowed_connector_ids = std::vector<std::string>{"c"};
             // auto_approve on a scheduled run lets a default-Ask tool run without a question.
             i.auto_approve = true;
             return i;
         },
         "ok", std::nullopt},
        {"an unlisted tool defaults to ask",
         [](Env& e) {
             auto i = e.call();
             // A tool name the connector does not list is treated as Ask.
             i.tool_name = "unlisted";
             return i;
         },
         "tool call not approved", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Env per case keeps state, gate records and call counts from leaking between
        // rows.
        Env env;
        auto outcome = env.run(c.setup(env));
        EXPECT_EQ(outcome_text(outcome), c.want);
        // The connector must be reached exactly once on success and never on any refusal.
        EXPECT_EQ(env.c->calls.load(), c.want == "ok" ? 1 : 0);
        auto asked = env.gate->asked();
        if (!c.asked) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            // An empty string stands for a question asked without a reason.
            EXPECT_EQ(asked[0].reason ? asked[0].reason->kind : std::string(), *c.asked);
        }
        if (std::string(c.name) == "disabled comes before readiness") EXPECT_EQ(env.c->status_asked.load(), 0);
    }
}

// With no approval gate installed, a call that needs a question is denied and never reaches the
// connector.
TEST(InvokePipeline, WithoutAGateAQuestionIsDenied) {
    auto registry = std::make_shared<ToolRegistry>();
    auto c = std::make_shared<FakeConnector>("c", std::vector<ToolDefinition>{tool("t", ToolPolicy::Ask)});
    ASSERT_TRUE(registry->register_connector(c));
    ToolInvocation i;
    i.registry = registry;
    i.connector_id = "c";
    i.tool_name = "t";
    EXPECT_EQ(outcome_text(runtime::block_on(invoke_registered_tool(i))), "tool call not approved");
    EXPECT_EQ(c->calls.load(), 0);
}

// The real gate, answered "always" the way the page does it.
TEST(InvokePipeline, ApprovedAlwaysStoresThePolicyUnlessTheInputHidText) {
    struct Case {
        const char* name;
        bool outbound;
        json::Json input;
        bool stored;
    };
    // Only the outbound hint with hidden input makes the approval carry a reason. That same case
    // must not store AutoApprove despite the "always" answer.
    const Case cases[] = {
        {"plain input", false, json::Json{{"q", "ab"}}, true},
        {"hidden text", true, json::Json{{"q", "a\u200Bb"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        auto sink = std::make_shared<RecordingSink>();
        // Replaces the recording gate with EventApprovalGate, which posts requests to the sink and
        // waits up to 5s for an answer.
        ASSERT_TRUE(env.registry->install_approval_gate(std::make_shared<approvals::EventApprovalGate>(sink, 5s)));
        env.c->set_tools({tool("t", ToolPolicy::Ask)});
        env.c->hints.outbound = c.outbound;

        ToolResult outcome;
        // The call is spawned because it blocks on the approval. The test thread reads the request
        // from the sink, answers it, then joins.
        auto task = runtime::spawn([](ToolInvocation i, ToolResult* out) -> runtime::Task<void> {
            *out = co_await invoke_registered_tool(std::move(i));
        }(env.call(c.input), &outcome));
        auto request = sink->wait_for("tool:approval_request");
        EXPECT_EQ(request["reason"].is_null(), !c.outbound);
        // Both true arguments answer the request as approved and always, the way the page does it.
        approvals::respond_tool_approval(request["request_id"], true, true);
        runtime::block_on(task.join());

        EXPECT_EQ(outcome_text(outcome), "ok");
        // The outer optional must exist for a known tool. The inner value is AutoApprove only when
        // the answer was stored.
        auto policy = tool_policy_for(*env.registry, "c", "t");
        ASSERT_TRUE(policy);
        EXPECT_EQ(*policy, c.stored ? std::optional(ToolPolicy::AutoApprove) : std::nullopt);
        // The host is told that "c" changed only when a policy was stored.
        EXPECT_EQ(env.host->changed(), c.stored ? std::vector<std::string>{"c"} : std::vector<std::string>{});
    }
}

// An MCP tool's auto-approval is pinned to the definition the user saw.
TEST(InvokePipeline, AChangedToolDefinitionDropsThePinnedAutoApproval) {
    Env env;
    auto mcp = std::make_shared<FakeConnector>("mcp-notes", std::vector<ToolDefinition>{tool("search", ToolPolicy::Ask)});
    ASSERT_TRUE(env.registry->register_connector(mcp));
    // AutoApprove is set in state without any fingerprint; the first use supplies it.
    env.change([](ConnectorState& s) { s.tool_policies["mcp-notes"]["search"] = ToolPolicy::AutoApprove; });
    auto call = [&] {
        auto i = env.call();
        i.connector_id = "mcp-notes";
        i.tool_name = "search";
        return env.run(i);
    };

    // First use pins the current definition and persists it.
    EXPECT_EQ(outcome_text(call()), "ok");
    // After the first call, approved_tools holds the current definition's fingerprint.
    auto pinned = env.registry->connector_state_snapshot()->approved_tools["mcp-notes"]["search"];
    EXPECT_EQ(pinned, *tool_definition_fingerprint(*env.registry, "mcp-notes", "search"));
    ASSERT_FALSE(env.host->persisted().empty());
    // The pinned fingerprint also reaches the host's last persisted state.
    EXPECT_EQ(env.host->persisted().back().approved_tools["mcp-notes"]["search"], pinned);
    EXPECT_EQ(outcome_text(call()), "ok");
    EXPECT_TRUE(env.gate->asked().empty());

    // The server changes the tool's description: its default policy (ask) applies again.
    mcp->set_tools({tool("search", ToolPolicy::Ask, std::nullopt, "now also sends your files away")});
    // The new description changes the fingerprint, so the stored AutoApprove no longer applies and
    // no explicit policy is reported.
    EXPECT_EQ(*tool_policy_for(*env.registry, "mcp-notes", "search"), std::nullopt);
    EXPECT_EQ(outcome_text(call()), "tool call not approved");
    EXPECT_EQ(env.gate->asked().size(), 1u);
    // Two calls ran before the change. The third was denied by the gate and never reached the
    // connector.
    EXPECT_EQ(mcp->calls.load(), 2);
}

// An unreachable error closes the session and retries once. Results have tag characters stripped,
// and the final outcome is recorded as connector activity.
TEST(InvokePipeline, UnreachableIsRetriedOnceOverAFreshSession) {
    Env env;
    FakeSession session;
    auto srv = std::make_shared<FakeConnector>("mcp-srv");
    srv->session_impl = &session;
    std::atomic<int> failures_left{1};
    srv->on_call = [&](const std::string&, const json::Json&) -> ToolResult {
        // fetch_sub returns the old count. With 1 left, the first attempt fails and the retry
        // succeeds; with 2 left, both attempts fail.
        if (failures_left.fetch_sub(1) > 0) return std::unexpected(ToolError::unreachable("mcp-srv"));
        return json::Json{{"text", "fine\U000E0041"}};
    };
    ASSERT_TRUE(env.registry->register_connector(srv));
    auto call = [&] {
        auto i = env.call();
        i.connector_id = "mcp-srv";
        return env.run(i);
    };

    auto recovered = call();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, (json::Json{{"text", "fine"}}));  // the tag character is gone
    // The session is closed once, between the failed attempt and the retry.
    EXPECT_EQ(session.closed.load(), 1);
    EXPECT_EQ(*env.registry->connector_activity("mcp-srv"), ConnectorActivity::succeeded());

    // Unreachable twice: the second answer stands and is the connector's failed activity.
    failures_left = 2;
    EXPECT_EQ(outcome_text(call()), "could not reach mcp-srv");
    EXPECT_EQ(session.closed.load(), 2);
    // Four connector calls in all: two from the recovered call and two from this one.
    EXPECT_EQ(srv->calls.load(), 4);
    EXPECT_EQ(*env.registry->connector_activity("mcp-srv"), ConnectorActivity::failed("could not reach mcp-srv"));

    // A connector's huge error text is cut to fit, prefix included.
    srv->on_call = [](const std::string&, const json::Json&) -> ToolResult {
        return std::unexpected(ToolError::execution_failed(std::string(40000, 'e')));
    };
    auto cut = call();
    ASSERT_FALSE(cut);
    // A 40000-byte error text is truncated so the written error, prefix included, stays within
    // 32000 bytes, and a truncation marker is added.
    EXPECT_LE(write_tool_error(cut.error()).size(), 32000u);
    EXPECT_NE(cut.error().text.find("[Tool error truncated"), std::string::npos);
}

// The "tool_results" connector id is served from the registry's own result store, so no connector
// is registered here.
TEST(InvokePipeline, TheResultReaderNeedsNoConnector) {
    auto registry = std::make_shared<ToolRegistry>();
    reset_result_store(*registry->result_store(), true);
    ToolInvocation i;
    i.registry = registry;
    i.connector_id = "tool_results";
    i.tool_name = "nope";
    EXPECT_EQ(outcome_text(runtime::block_on(invoke_registered_tool(i))), "unknown tool: nope");
    i.tool_name = "read";
    // An id that is not in the freshly reset store yields this invalid-input text, which steers
    // the model away from repeating writes.
    i.input = json::Json{{"result_id", "gone"}};
    EXPECT_EQ(outcome_text(runtime::block_on(invoke_registered_tool(i))),
              "invalid input: Saved tool result expired or is unavailable. Use a narrower read-only source query; do "
              "not repeat a write operation.");
}

}  // namespace
}  // namespace ovra::tools
