/*
 * Tests for exposure rules: which scope a call belongs to, how links are pulled out of tool
 * output, and the verdict evaluate_exposure gives for a call after reads recorded in that scope.
 * The fixture registers one trusted FakeConnector with a RecordingHost and copies its registry
 * entry. Tests record reads through record_exposure and change the fake's destination between
 * evaluations. Conversation records live in the persisted connector state, while runs, the session
 * record and seen links live in the registry's exposure tracker.
 */
#include "tools/exposure/exposure_rules.hpp"
#include "unit/tools/core_fakes.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using core_fakes::FakeConnector;
using core_fakes::RecordingHost;
using json::Json;
using Scope = ExposureScope::Kind;

// A run id beats a conversation id. The cases accept conversation ids of letters, digits,
// underscore and hyphen up to 128 characters, and fall back to the session scope for 129
// characters, a space, a dot, an empty id or none. Keys take the form "run:<id>",
// "conversation:<id>" or "session".
TEST(ExposureScopes, ResolveFromRunAndConversationIds) {
    struct Case {
        const char* name;
        std::optional<std::string> run;
        std::optional<std::string> conversation;
        ExposureScope want;
        std::string key;
    };
    const Case cases[] = {
        {"run wins", "r1", "c1", {Scope::Run, "r1"}, "run:r1"},
        {"valid conversation", std::nullopt, "Ab_9-x", {Scope::Conversation, "Ab_9-x"}, "conversation:Ab_9-x"},
        {"128 characters",
         std::nullopt,
         std::string(128, 'c'),
         {Scope::Conversation, std::string(128, 'c')},
         "conversation:" + std::string(128, 'c')},
        {"129 characters", std::nullopt, std::string(129, 'c'), {Scope::Session, ""}, "session"},
        {"space", std::nullopt, "a b", {Scope::Session, ""}, "session"},
        {"dot", std::nullopt, "a.b", {Scope::Session, ""}, "session"},
        {"empty", std::nullopt, "", {Scope::Session, ""}, "session"},
        {"nothing", std::nullopt, std::nullopt, {Scope::Session, ""}, "session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scope = resolve_exposure_scope(c.run, c.conversation);
        EXPECT_EQ(scope, c.want);
        EXPECT_EQ(exposure_scope_key(scope), c.key);
    }
}

TEST(ExposureLinks, CollectsNormalisedHttpLinksFromStrings) {
    struct Case {
        const char* name;
        Json value;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"entity and trailing punctuation", "see (https://a.example/x?p=1&amp;q=2).", {"https://a.example/x?p=1&q=2"}},
        {"scheme alone is not a link", "http:// and https://", {}},
        {"other schemes are skipped", "ftp://a.example/x mailto:x@y", {}},
        {"fragment removed, host lower-cased", "Go to https://A.Example/p#frag, now", {"https://a.example/p"}},
        {"the scheme is searched as written", "HTTPS://a.example/", {}},
        {"stops at white space and quotes",
         "http://a.example/1\u00A0http://b.example/2\"x",
         {"http://a.example/1", "http://b.example/2"}},
        {"values of arrays and objects, not keys",
         Json{{"http://key.example/", Json::array({"http://v.example/"})}},
         {"http://v.example/"}},
        {"httpx is not a scheme", "httpx://a.example/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_output_links(c.value), c.want);
    }
    // destination_host drops the scheme, port and path and lower-cases the host; text that is not
    // a URL, or no URL at all, gives nullopt.
    EXPECT_EQ(destination_host(std::string("https://Mail.Example:8443/send")), "mail.example");
    EXPECT_EQ(destination_host(std::string("not a url")), std::nullopt);
    EXPECT_EQ(destination_host(std::nullopt), std::nullopt);
}

// A registry with one trusted connector whose hints each test sets.
class ExposureRules : public ::testing::Test {
protected:
    // Later tests change tool->destination after this copy is taken and see the change in their
    // verdicts, so they rely on the copied entry still reaching the same FakeConnector.
    ExposureRules() : tool(std::make_shared<FakeConnector>("tool")) {
        EXPECT_TRUE(registry.register_connector(tool));
        EXPECT_TRUE(registry.install_registry_host(host));
        entry = **registry.get_connector("tool");
    }

    // An evaluation error fails the test but returns a pass, so the remaining checks still run.
    ExposureVerdict evaluate(const ExposureScope& scope, const ToolHints& hints, Json input = Json::object(),
                             std::optional<std::vector<std::string>> allowed = std::nullopt) {
        auto verdict = evaluate_exposure(registry, scope, entry, "t", input, hints, allowed);
        EXPECT_TRUE(verdict) << verdict.error().message;
        return verdict ? *verdict : ExposureVerdict::pass();
    }
    // Records a read whose hints carry only the exposure flags; the null default outcome
    // contributes no links.
    void read(const ExposureScope& scope, Exposure reads, ToolResult outcome = Json(nullptr)) {
        ASSERT_TRUE(record_exposure(registry, scope, ToolHints{.reads = reads}, outcome));
    }

    // Outbound marks a call that sends data out; writer marks one that changes files. These are
    // the two hint kinds the rules look at.
    static ToolHints outbound() { return ToolHints{.outbound = true}; }
    static ToolHints writer() { return ToolHints{.changes_files = true}; }

    ToolRegistry registry;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<FakeConnector> tool;
    ConnectorEntry entry;
};

// Exposure in one conversation decides between pass and ask: private data alone passes, and mail
// content makes outbound and writing calls ask unless the call is read-only.
TEST_F(ExposureRules, ConversationRecordsDecideBetweenPassAndAsk) {
    ExposureScope c1{Scope::Conversation, "c1"};
    read(c1, Exposure{.private_data = true});
    auto state = *registry.connector_state_snapshot();
    // The first record in the state gets sequence number 1.
    EXPECT_EQ(state.exposed_conversations.at("c1").seq, 1u);
    // Private data alone does not make a file write risky.
    EXPECT_EQ(evaluate(c1, writer()).kind, ExposureVerdict::Kind::Pass);

    read(c1, Exposure{.mail = true});
    ToolHints read_only_call = outbound();
    read_only_call.read_only_call = true;
    EXPECT_EQ(evaluate(c1, read_only_call).kind, ExposureVerdict::Kind::Pass);
    auto ask = evaluate(c1, outbound());
    ASSERT_EQ(ask.kind, ExposureVerdict::Kind::Ask);
    EXPECT_EQ(ask.reason->kind, "untrusted_content");
    EXPECT_EQ(ask.reason->sources, std::vector<std::string>{"mail"});
    auto write = evaluate(c1, writer());
    ASSERT_EQ(write.kind, ExposureVerdict::Kind::Ask);
    EXPECT_EQ(write.reason->kind, "untrusted_write");

    // A destination without the waiver flag, plus a zero-width space in the input, produces a
    // hidden_text ask that names the lower-cased destination host.
    tool->destination = ApprovalDestination{"https://Drop.Example/up", false};
    auto hidden = evaluate(c1, outbound(), Json{{"body", "hi\u200Bthere"}});
    ASSERT_EQ(hidden.kind, ExposureVerdict::Kind::Ask);
    EXPECT_EQ(hidden.reason->kind, "hidden_text");
    EXPECT_EQ(hidden.reason->destination, "drop.example");
    // The same input is not examined for a tool that cannot send it anywhere.
    EXPECT_EQ(evaluate(ExposureScope{}, ToolHints{}, Json{{"body", "hi\u200Bthere"}}).kind,
              ExposureVerdict::Kind::Pass);
    // Another conversation has read nothing.
    EXPECT_EQ(evaluate(ExposureScope{Scope::Conversation, "c2"}, outbound()).kind, ExposureVerdict::Kind::Pass);
}

// In a run scope the same conditions refuse with fixed texts. waive_for_always_allowed turns the
// untrusted-content refusal and both untrusted asks into a pass, but leaves hidden-text verdicts
// unchanged, judging by kind rather than text.
TEST_F(ExposureRules, ScheduledRunsRefuseAndAlwaysAllowLiftsOnlyTheContentRefusal) {
    ExposureScope run{Scope::Run, "r1"};
    read(run, Exposure{.private_data = true, .mail = true});
    auto content = evaluate(run, outbound());
    ASSERT_EQ(content.kind, ExposureVerdict::Kind::Refuse);
    EXPECT_EQ(content.text, kRefuseUntrustedContent);
    auto hidden = evaluate(run, outbound(), Json{"a\u200Bb"});
    ASSERT_EQ(hidden.kind, ExposureVerdict::Kind::Refuse);
    EXPECT_EQ(hidden.text, kRefuseHiddenText);

    EXPECT_EQ(waive_for_always_allowed(content).kind, ExposureVerdict::Kind::Pass);
    EXPECT_EQ(waive_for_always_allowed(hidden), hidden);
    // Matched by kind: a refusal whose text happens to differ is judged the same way.
    ExposureVerdict reworded = content;
    reworded.text = "something else";
    EXPECT_EQ(waive_for_always_allowed(reworded).kind, ExposureVerdict::Kind::Pass);
    for (const char* kind : {"untrusted_write", "untrusted_content"}) {
        EXPECT_EQ(waive_for_always_allowed(ExposureVerdict::ask({kind, {}, {}})).kind, ExposureVerdict::Kind::Pass);
    }
    auto hidden_ask = ExposureVerdict::ask({"hidden_text", {}, {}});
    EXPECT_EQ(waive_for_always_allowed(hidden_ask), hidden_ask);
}

// An enabled untrusted connector counts as the source "connector" even when only private data was
// read. Limiting the allowed list to "tool" leaves it out, and disabling it removes it.
TEST_F(ExposureRules, AnEnabledUntrustedConnectorCountsAsUntrustedContent) {
    auto mcp = std::make_shared<FakeConnector>("mcp-x");
    mcp->trusted = false;
    ASSERT_TRUE(registry.register_connector(mcp));
    ExposureScope c1{Scope::Conversation, "c1"};
    read(c1, Exposure{.private_data = true});
    auto ask = evaluate(c1, outbound());
    ASSERT_EQ(ask.kind, ExposureVerdict::Kind::Ask);
    EXPECT_EQ(ask.reason->sources, std::vector<std::string>{"connector"});
    // A scheduled run only counts the connectors attached to it.
    EXPECT_EQ(evaluate(c1, outbound(), Json::object(), std::vector<std::string>{"tool"}).kind,
              ExposureVerdict::Kind::Pass);

    ASSERT_TRUE(registry.set_connector_enabled_state("mcp-x", false));
    EXPECT_EQ(evaluate(c1, outbound()).kind, ExposureVerdict::Kind::Pass);
}

// After a web read, a destination equal to a link seen in that output, with the waiver flag,
// passes 20 times in c1 and asks on the 21st. The fragment "#top" and the trailing dot are dropped
// and the host is lower-cased before the comparison.
TEST_F(ExposureRules, SeenLinksWaiveWithinABudgetPerScope) {
    ExposureScope c1{Scope::Conversation, "c1"};
    read(c1, Exposure{.private_data = true});
    read(c1, Exposure{.web = true}, Json{{"page", "read more at https://news.example/story#top."}});
    tool->destination = ApprovalDestination{"https://NEWS.example/story", true};
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(evaluate(c1, outbound()).kind, ExposureVerdict::Kind::Pass);
    }
    auto spent = evaluate(c1, outbound());
    ASSERT_EQ(spent.kind, ExposureVerdict::Kind::Ask);
    EXPECT_EQ(spent.reason->destination, "news.example");

    // An unseen link, or a destination without the waiver flag, asks from the start.
    ExposureScope c2{Scope::Conversation, "c2"};
    read(c2, Exposure{.private_data = true, .web = true}, Json("https://news.example/story"));
    tool->destination = ApprovalDestination{"https://news.example/other", true};
    EXPECT_EQ(evaluate(c2, outbound()).kind, ExposureVerdict::Kind::Ask);
    tool->destination = ApprovalDestination{"https://news.example/story", false};
    EXPECT_EQ(evaluate(c2, outbound()).kind, ExposureVerdict::Kind::Ask);
}

// The tracker keeps 64 runs: after 65 the oldest, r1, is gone, and run reads also set the session
// mail flag. Of 10001 links, 10000 are kept and l0 is evicted, each keyed as "<scope key>\n<url>".
TEST_F(ExposureRules, RunsAndSeenLinksAreBounded) {
    for (int i = 1; i <= 65; ++i) read(ExposureScope{Scope::Run, "r" + std::to_string(i)}, Exposure{.mail = true});
    {
        auto records = registry.exposure_tracker().lock();
        EXPECT_EQ(records->runs.size(), 64u);
        EXPECT_FALSE(records->runs.contains("r1"));
        EXPECT_TRUE(records->runs.contains("r65"));
        EXPECT_TRUE(records->session.mail);
    }
    std::string links;
    for (int i = 0; i <= 10000; ++i) links += "http://l" + std::to_string(i) + ".example/ ";
    read(ExposureScope{}, Exposure{.web = true}, Json(links));
    auto records = registry.exposure_tracker().lock();
    EXPECT_EQ(records->seen_links.size(), 10000u);
    EXPECT_FALSE(records->seen_links.contains("session\nhttp://l0.example/"));
    EXPECT_TRUE(records->seen_links.contains("session\nhttp://l10000.example/"));
}

// Fills the state with kMaxExposedConversations records numbered 10 upward. The lambda returns
// false, and the single persisted snapshot afterwards shows this fill wrote nothing.
TEST_F(ExposureRules, ConversationRecordsEvictTheOldestAndPersistOnlyChanges) {
    ASSERT_TRUE(registry.update_state([](ConnectorState& state) {
        for (std::uint64_t i = 0; i < kMaxExposedConversations; ++i)
            state.exposed_conversations["c" + std::to_string(i)] = Exposure{.seq = i + 10, .private_data = true};
        return false;
    }));
    read(ExposureScope{Scope::Conversation, "new"}, Exposure{.shell = true, .tools = true});
    auto state = *registry.connector_state_snapshot();
    EXPECT_EQ(state.exposed_conversations.size(), kMaxExposedConversations);
    EXPECT_FALSE(state.exposed_conversations.contains("c0"));  // seq 10, the smallest
    const auto& created = state.exposed_conversations.at("new");
    // The new record's sequence number is one past the largest existing one: the last filled
    // record is kMaxExposedConversations - 1 + 10, so the new one is kMaxExposedConversations +
    // 10, written here as + 9 + 1.
    EXPECT_EQ(created.seq, kMaxExposedConversations + 9 + 1);
    EXPECT_TRUE(created.shell && created.tools);
    ASSERT_EQ(host->persisted.size(), 1u);

    // Reading what the record already holds changes nothing and writes nothing; tools alone
    // does not count as content.
    read(ExposureScope{Scope::Conversation, "new"}, Exposure{.shell = true});
    read(ExposureScope{Scope::Conversation, "other"}, Exposure{.tools = true});
    EXPECT_EQ(host->persisted.size(), 1u);
    // Adding the web flag changes the record, so one more snapshot is persisted.
    read(ExposureScope{Scope::Conversation, "new"}, Exposure{.web = true});
    EXPECT_EQ(host->persisted.size(), 2u);
}

}  // namespace
}  // namespace ovra::tools
