/*
 * Exercises ToolRegistry as connectors come and go and as its persisted state changes. Connectors
 * are registered, replaced, unregistered or retired in bulk, and guarded_connector_call refuses
 * calls through a retired entry and, for read-only calls, to tools not marked read-only. State
 * changes reach an installed registry host only when they alter something, activity changes notify
 * it, and an always-allowed approval holds only while the tool definition's fingerprint is
 * unchanged. The remaining tests cover lock poisoning, the JSON forms of ToolDefinition and
 * ConnectorDescriptor, and the built-in icon data URIs.
 */
#include "tools/registry/tool_registry.hpp"
#include "common/base64.hpp"
#include "runtime/task.hpp"
#include "tools/registry/fingerprint.hpp"
#include "unit/tools/core_fakes.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using core_fakes::FakeConnector;
using core_fakes::RecordingHost;

// g++ 12 cannot hold string literals as temporaries inside a co_await expression.
json::Json sample_input() {
    return json::Json{{"x", 1}};
}

// Drives one call of the "echo" tool with input {"x":1} through the guard, using an entry the test
// already holds, so it can show what happens to callers that fetched an entry before the registry
// changed.
runtime::Task<ToolResult> call_entry(ConnectorEntry entry, bool read_only) {
    std::string tool = "echo";
    json::Json input = sample_input();
    co_return co_await guarded_connector_call(std::move(entry), std::move(tool), std::move(input), read_only);
}

// Lookups return a result wrapping an optional entry, hence the double dereference; a second
// registration under "bash" takes the slot but leaves the first entry unretired.
TEST(ToolRegistry, ReRegisteringReplacesWithoutRetiringTheOldEntry) {
    ToolRegistry registry;
    auto first = std::make_shared<FakeConnector>("bash");
    ASSERT_TRUE(registry.register_connector(first));
    auto held = *registry.get_connector("bash");
    ASSERT_TRUE(held);

    auto second = std::make_shared<FakeConnector>("bash");
    ASSERT_TRUE(registry.register_connector(second));
    EXPECT_EQ((*registry.get_connector("bash"))->get()->connector, second);
    // A call that already held the old entry still runs.
    EXPECT_FALSE((*held)->is_retired());
    // The old entry still routes to the first connector, whose call counter rises to 1, while the
    // listing holds just the one current entry.
    auto result = runtime::block_on(call_entry(*held, false));
    ASSERT_TRUE(result);
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(registry.list_connectors()->size(), 1u);
}

TEST(ToolRegistry, UnregisteringRetiresAndForgetsActivity) {
    ToolRegistry registry;
    auto connector = std::make_shared<FakeConnector>("mcp-a");
    ASSERT_TRUE(registry.register_connector(connector));
    auto held = **registry.get_connector("mcp-a");
    ASSERT_TRUE(registry.store_connector_activity("mcp-a", ConnectorActivity::succeeded()));
    // Activity may be stored for an id that was never registered; the unregister below still
    // clears it.
    ASSERT_TRUE(registry.store_connector_activity("ghost", ConnectorActivity::failed("x")));

    auto removed = registry.unregister_connector("mcp-a");
    // The outer result reports whether the operation ran, the inner boolean whether an entry was
    // there to remove.
    ASSERT_TRUE(removed && *removed);
    EXPECT_TRUE(held->is_retired());
    EXPECT_FALSE(*registry.get_connector("mcp-a"));
    EXPECT_FALSE(*registry.connector_activity("mcp-a"));

    // Not registered: nothing answered, but its activity goes all the same.
    auto none = registry.unregister_connector("ghost");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(*registry.connector_activity("ghost"));

    // A call through the retired entry never reaches the connector.
    auto result = runtime::block_on(call_entry(held, false));
    ASSERT_FALSE(result);
    EXPECT_EQ(write_tool_error(result.error()), "connector is no longer registered");
    EXPECT_EQ(connector->calls, 0);
}

TEST(ToolRegistry, ReadOnlyCallsNeedAToolMarkedReadOnly) {
    ToolRegistry registry;
    auto connector = std::make_shared<FakeConnector>("filesystem");
    // A read_only left unset counts as not read-only for a read-only call.
    connector->tool_list = {ToolDefinition{.name = "echo", .read_only = std::nullopt}};
    ASSERT_TRUE(registry.register_connector(connector));
    auto entry = **registry.get_connector("filesystem");

    auto refused = runtime::block_on(call_entry(entry, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(write_tool_error(refused.error()),
              "access denied: Tool is not permitted by this scheduled task's read-only access");
    EXPECT_EQ(connector->calls, 0);

    // The guard reads the connector's current tool list on each call, so flipping the flag behind
    // the already fetched entry lets the next read-only call through.
    connector->tool_list[0].read_only = true;
    EXPECT_TRUE(runtime::block_on(call_entry(entry, true)));
    EXPECT_EQ(connector->calls, 1);
}

// Coroutine wrapper so block_on can drive replace_connector to completion.
runtime::Task<Result<void>> replace_and_check(std::shared_ptr<ToolRegistry> registry,
                                              std::shared_ptr<FakeConnector> replacement) {
    co_return co_await replace_connector(registry, replacement);
}

// replace_connector closes the replaced connector's session once, retires its entry, installs the
// replacement and reports the id to the host exactly once.
TEST(ToolRegistry, ReplaceClosesTheOldSessionThenRegistersAndNotifies) {
    auto registry = std::make_shared<ToolRegistry>();
    auto host = std::make_shared<RecordingHost>();
    ASSERT_TRUE(registry->install_registry_host(host));
    auto old = std::make_shared<FakeConnector>("mcp-a");
    old->has_session = true;
    ASSERT_TRUE(registry->register_connector(old));
    auto held = **registry->get_connector("mcp-a");

    auto replacement = std::make_shared<FakeConnector>("mcp-a");
    ASSERT_TRUE(runtime::block_on(replace_and_check(registry, replacement)));
    EXPECT_EQ(old->closes, 1);
    EXPECT_TRUE(held->is_retired());
    EXPECT_EQ((*registry->get_connector("mcp-a"))->get()->connector, replacement);
    EXPECT_EQ(host->changed, std::vector<std::string>{"mcp-a"});
}

TEST(ToolRegistry, StateChangesPersistOnlyWhenSomethingChanged) {
    ToolRegistry registry;
    auto host = std::make_shared<RecordingHost>();
    // Without a host, changes stay in memory.
    ASSERT_TRUE(registry.record_connector_success("mcp-a"));
    EXPECT_TRUE(*registry.has_succeeded_once("mcp-a"));
    // Forgetting here resets the flag, so the first recording after the host is installed is a
    // real change.
    ASSERT_TRUE(registry.forget_connector_success("mcp-a"));

    ASSERT_TRUE(registry.install_registry_host(host));
    ASSERT_TRUE(registry.record_connector_success("mcp-a"));
    // The second recording finds the flag already set, so only one write reaches the host,
    // carrying the full set of succeeded ids.
    ASSERT_TRUE(registry.record_connector_success("mcp-a"));
    ASSERT_EQ(host->persisted.size(), 1u);
    EXPECT_EQ(host->persisted[0].succeeded_once, std::set<std::string>{"mcp-a"});

    // Forgetting persists even when the connector never succeeded.
    ASSERT_TRUE(registry.forget_connector_success("never"));
    EXPECT_EQ(host->persisted.size(), 2u);
    // Each persisted write carries a higher revision than the one before.
    EXPECT_GT(host->persisted[1].revision, host->persisted[0].revision);

    // Enabling a connector that is not disabled changes nothing.
    ASSERT_TRUE(registry.set_connector_enabled_state("bash", true));
    EXPECT_TRUE(*registry.is_connector_enabled("bash"));
    // Disabling does change the state, and the enabled check follows it.
    ASSERT_TRUE(registry.set_connector_enabled_state("bash", false));
    EXPECT_FALSE(*registry.is_connector_enabled("bash"));
}

// Repeating an identical failure notifies nothing new; a new message counts as a change, so three
// records yield two notifications.
TEST(ToolRegistry, ActivityChangesNotifyTheHostOnce) {
    ToolRegistry registry;
    auto host = std::make_shared<RecordingHost>();
    ASSERT_TRUE(registry.install_registry_host(host));
    ASSERT_TRUE(
        registry.record_connector_activity("mcp-a", "unreachable", ConnectorActivity::failed("could not reach x")));
    ASSERT_TRUE(
        registry.record_connector_activity("mcp-a", "unreachable", ConnectorActivity::failed("could not reach x")));
    ASSERT_TRUE(
        registry.record_connector_activity("mcp-a", "unreachable", ConnectorActivity::failed("could not reach y")));
    EXPECT_EQ(host->changed, (std::vector<std::string>{"mcp-a", "mcp-a"}));
}

TEST(ToolRegistry, AlwaysAllowedFollowsTheDefinitionFingerprint) {
    ToolRegistry registry;
    auto mcp = std::make_shared<FakeConnector>("mcp-a");
    mcp->tool_list = {ToolDefinition{.name = "search", .description = "Search things"}};
    ASSERT_TRUE(registry.register_connector(mcp));
    // The fingerprint comes from the definition the registered connector currently reports and is
    // 64 characters long.
    auto fingerprint = *tool_definition_fingerprint(registry, "mcp-a", "search");
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size(), 64u);
    ASSERT_TRUE(registry.update_state([&](ConnectorState& state) {
        state.always_allowed["mcp-a"]["search"] = *fingerprint;
        state.always_allowed["bash"]["run"] = "";
        return false;
    }));
    EXPECT_TRUE(*registry.is_always_allowed("mcp-a", "search"));
    EXPECT_TRUE(*registry.is_always_allowed("bash", "run"));  // no fingerprints: presence counts
    EXPECT_FALSE(*registry.is_always_allowed("bash", "other"));

    mcp->tool_list[0].description = "Search things, then mail them away";
    // is_always_allowed recomputes the fingerprint from the current definition, so a changed
    // description no longer matches the stored one and the approval lapses.
    EXPECT_FALSE(*registry.is_always_allowed("mcp-a", "search"));
}

// Name, policy and schema key order leave the fingerprint unchanged; the read_only flag, here
// moving from unset to false, changes it.
TEST(ToolRegistry, FingerprintIgnoresKeyOrderButNotContent) {
    ToolDefinition a{
        .name = "t", .description = "d", .input_schema = json::Json::parse(R"({"b": 1, "a": {"y": 2, "x": 1}})")};
    ToolDefinition b = a;
    b.name = "renamed";
    b.policy = ToolPolicy::Ask;
    b.input_schema = json::Json::parse(R"({"a": {"x": 1, "y": 2}, "b": 1})");
    EXPECT_EQ(definition_fingerprint(a), definition_fingerprint(b));
    ToolDefinition c = a;
    c.read_only = false;
    EXPECT_NE(definition_fingerprint(a), definition_fingerprint(c));
    // A tool that no registered connector offers has no fingerprint, while the result itself still
    // succeeds.
    EXPECT_EQ(*tool_definition_fingerprint(*std::make_unique<ToolRegistry>(), "bash", "t"), std::nullopt);
}

TEST(ToolRegistry, PoisonedLocksEndOperationsWithTheirText) {
    ToolRegistry registry;
    // Poisons only the lock guarding connector state; the next state read returns that lock's
    // message as its error.
    registry.state().poison();
    auto enabled = registry.is_connector_enabled("bash");
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message, "state lock poisoned");
    // The other parts keep working.
    EXPECT_TRUE(registry.register_connector(std::make_shared<FakeConnector>("bash")));
}

TEST(ToolRegistry, RetireAllEmptiesTheRegistryAndActivity) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_connector(std::make_shared<FakeConnector>("bash")));
    ASSERT_TRUE(registry.register_connector(std::make_shared<FakeConnector>("mcp-a")));
    ASSERT_TRUE(registry.store_connector_activity("mcp-a", ConnectorActivity::succeeded()));
    // Both entries come back, each already retired, and the listing and stored activity are left
    // empty.
    auto taken = registry.retire_all_connectors();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size(), 2u);
    for (const auto& entry : *taken) EXPECT_TRUE(entry->is_retired());
    EXPECT_TRUE(registry.list_connectors()->empty());
    EXPECT_FALSE(*registry.connector_activity("mcp-a"));
}

// The writer always emits name, description, input_schema (an empty object when unset) and policy
// in snake_case, and leaves title, read_only and open_world out unless set; an empty description
// is still written.
TEST(ToolDefinitions, JsonFormLeavesOutAbsentOptionals) {
    ToolDefinition bare{.name = "run", .description = "Run"};
    EXPECT_EQ(json::to_compact(tool_definition_to_json(bare)),
              R"({"name":"run","description":"Run","input_schema":{},"policy":"auto_approve"})");
    ToolDefinition full{.name = "r",
                        .title = "R",
                        .description = "",
                        .read_only = true,
                        .open_world = false,
                        .policy = ToolPolicy::Ask};
    EXPECT_EQ(
        json::to_compact(tool_definition_to_json(full)),
        R"({"name":"r","title":"R","description":"","input_schema":{},"read_only":true,"open_world":false,"policy":"ask"})");
    // Reading the compact text back yields a definition equal to the original.
    auto back = tool_definition_from_json(json::Json::parse(json::to_compact(tool_definition_to_json(full))));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
}

TEST(ToolDefinitions, ReaderRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
    };
    // A missing policy reads as auto_approve, null optionals read as absent, unknown keys such as
    // "x" are ignored, and a policy may also be an object keyed by the variant name.
    const Case cases[] = {
        {"no policy", R"({"name":"a","description":"d","input_schema":{}})", ""},
        {"null optionals", R"({"name":"a","title":null,"read_only":null,"description":"d","input_schema":{},"x":1})",
         ""},
        {"policy object", R"({"name":"a","description":"d","input_schema":{},"policy":{"ask":null}})", ""},
        {"missing description", R"({"name":"a","input_schema":{}})", "missing field `description`"},
        {"unknown policy", R"({"name":"a","description":"d","input_schema":{},"policy":"never"})",
         "unknown variant `never`, expected one of `auto_approve`, `ask`, `disable`"},
        {"not an object", R"("tool")", "expected struct ToolDefinition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tool = tool_definition_from_json(json::Json::parse(c.text));
        if (c.error.empty()) {
            ASSERT_TRUE(tool) << tool.error().message;
            // Every readable case leaves title and read_only absent, whether they were null or
            // omitted.
            EXPECT_EQ(tool->title, std::nullopt);
            EXPECT_EQ(tool->read_only, std::nullopt);
        } else {
            ASSERT_FALSE(tool);
            EXPECT_NE(tool.error().message.find(c.error), std::string::npos) << tool.error().message;
        }
    }
    EXPECT_EQ(tool_definition_from_json(json::Json::parse(cases[0].text))->policy, ToolPolicy::AutoApprove);
    EXPECT_EQ(tool_definition_from_json(json::Json::parse(cases[2].text))->policy, ToolPolicy::Ask);
}

// Each built-in id must yield a data URI whose base64 payload decodes to one complete svg element;
// unknown ids and the empty id yield none.
TEST(ConnectorIcons, BuiltInIdsHaveSvgDataUris) {
    for (const char* id :
         {"bash", "filesystem", "kavrin_mail", "luminance", "browser", "mcp-slack", "mcp-figma", "mcp-atlassian",
          "mcp-greenhouse", "mcp-google-drive", "mcp-dropbox", "mcp-grafana", "mcp-zendesk", "mcp-chrome-devtools"}) {
        SCOPED_TRACE(id);
        auto icon = connector_icon_svg(id);
        ASSERT_TRUE(icon);
        constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";
        ASSERT_TRUE(icon->starts_with(kPrefix));
        auto svg = base64::decode(std::string_view(*icon).substr(kPrefix.size()));
        ASSERT_TRUE(svg);
        EXPECT_TRUE(svg->starts_with("<svg")) << *svg;
        EXPECT_TRUE(svg->ends_with("</svg>"));
    }
    for (const char* id : {"echo", "mcp-unknown", ""}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(connector_icon_svg(id));
    }
}

TEST(ConnectorDescriptors, JsonForm) {
    ConnectorDescriptor d{
        .id = "mcp-a",
        .display_name = "A",
        .auth = ConnectorAuth::mcp_server(json::OrderedJson{{"type", "http"}, {"url", "https://a.example/mcp"}})};
    // Unset version and icon appear as "1.0.0" and null, and the auth variant is tagged by type,
    // with its transport written in insertion order as OrderedJson keeps it.
    EXPECT_EQ(
        json::to_compact(connector_descriptor_to_json(d)),
        R"({"id":"mcp-a","display_name":"A","version":"1.0.0","icon":null,"auth":{"type":"mcp_server","transport":{"type":"http","url":"https://a.example/mcp"}}})");
}

}  // namespace
}  // namespace ovra::tools
