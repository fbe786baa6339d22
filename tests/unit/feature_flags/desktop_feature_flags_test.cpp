/*
 * Checks the experimental-connectors flag. It covers the built-in preset list, the refusal of
 * malformed preset files, and the set and get commands. Turning the flag on for a signed-in
 * account loads that account's servers and builds and replaces each connector in turn. Turning it
 * off removes every preset connector, and either way connectors_changed is called once at the end.
 * FakeHost logs each host call as a text event, so the tests can compare the exact order of calls.
 */
#include "feature_flags/desktop_feature_flags.hpp"

#include <gtest/gtest.h>

#include "account/active_account.hpp"
#include "feature_flags/commands.hpp"

namespace ovra::feature_flags {
namespace {

TEST(ConnectorPresets, BuiltInListAndMalformedFiles) {
    auto presets = experimental_connector_presets();
    ASSERT_TRUE(presets.has_value());
    // The built-in presets, in this order. Turning the flag off removes exactly these ids, each
    // with an "mcp-" prefix.
    EXPECT_EQ(std::vector<std::string>(presets->begin(), presets->end()),
              (std::vector<std::string>{"slack", "google-drive", "bigquery", "polixis"}));
    // The four inputs are an object, an array with a non-string entry, text that is not JSON, and
    // an array followed by extra text. Each gets the same message.
    for (std::string_view bad : {"{}", "[\"a\", 1]", "not json", "[\"a\"] x"}) {
        SCOPED_TRACE(bad);
        auto parsed = parse_connector_presets(bad);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, "experimental connector presets must be a JSON array of server IDs");
    }
}

// Stands in for the MCP servers and the tool registry.
class FakeHost : public ExperimentalConnectorHost {
public:
    std::vector<std::string> events;
    // When set, load_experimental_servers fails with this message instead of returning servers.
    std::optional<std::string> load_error;
    std::vector<json::Json> servers;
    // Building this server id switches the active account, as a concurrent sign-in would.
    std::string switch_on;
    // The fixture's account holder, shared so that a build can switch the account while the
    // command is still running.
    std::shared_ptr<account::ActiveAccount> active;

    runtime::Task<Result<std::vector<json::Json>>> load_experimental_servers(std::string account) override {
        events.push_back("load " + account);
        if (load_error) co_return fail(*load_error);
        co_return servers;
    }
    runtime::Task<Built> build_connector(json::Json server, std::string account) override {
        std::string id = server["id"];
        events.push_back("build " + id + " for " + account);
        if (id == switch_on) active->set_active_account_if_changed(std::string("other"));
        // The built connector is a shared_ptr holding the id string. replace_connector casts it
        // back to read that id.
        co_return std::make_shared<std::string>(id);
    }
    runtime::Task<void> replace_connector(Built connector) override {
        events.push_back("replace " + *std::static_pointer_cast<std::string>(connector));
        co_return;
    }
    runtime::Task<void> remove_connector(std::string connector_id) override {
        events.push_back("remove " + connector_id);
        co_return;
    }
    void connectors_changed() override { events.push_back("changed"); }
};

class FeatureFlagsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        states.manage(flags);
        states.manage(active);
        // The fake needs the shared account before any command runs, because building switch_on
        // changes that account.
        host->active = active;
        // Registered under the interface type, so the commands find the fake when they look up an
        // ExperimentalConnectorHost.
        states.manage(std::static_pointer_cast<ExperimentalConnectorHost>(host));
    }

    core::CommandResult run(std::string_view name, std::string label, json::Json args) {
        core::CommandContext call{.command = std::string(name), .webview_label = std::move(label), .states = &states};
        for (const auto& row : command_rows()) {
            if (row.name != name) continue;
            // Inline commands return at once, while task commands are run to completion with
            // block_on. A name with no matching row fails.
            if (row.run_inline) return row.run_inline(call, args);
            return runtime::block_on(row.run_task(call, args));
        }
        return fail("no such command");
    }
    core::CommandResult set(bool on, std::string label = "ovra-window") {
        // Sends {"flags":{"experimentalConnectors":on}}, by default from the main webview, the
        // only view the command accepts.
        return run("set_desktop_feature_flags", std::move(label), {{"flags", {{"experimentalConnectors", on}}}});
    }
    // Reads from the settings overlay, which shows that reading the flag is not limited to the
    // main webview the way setting it is.
    json::Json get() { return *run("get_desktop_feature_flags", "settings-overlay", json::Json::object()); }

    shell::StateRegistry states;
    std::shared_ptr<DesktopFeatureFlags> flags = std::make_shared<DesktopFeatureFlags>();
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

using Events = std::vector<std::string>;

TEST_F(FeatureFlagsCommandTest, TurningOnBuildsTheAccountsExperimentalServers) {
    active->set_active_account_if_changed(std::string("alice"));
    host->servers = {{{"id", "mcp-slack"}}, {{"id", "mcp-bigquery"}}};
    EXPECT_EQ(get(), (json::Json{{"experimentalConnectors", false}}));

    EXPECT_EQ(set(true), json::Json(nullptr));
    EXPECT_EQ(get(), (json::Json{{"experimentalConnectors", true}}));
    // Servers are loaded once for alice, then each one is built and then replaced before the next
    // starts, and one "changed" comes last.
    EXPECT_EQ(host->events, (Events{"load alice", "build mcp-slack for alice", "replace mcp-slack",
                                    "build mcp-bigquery for alice", "replace mcp-bigquery", "changed"}));

    host->events.clear();
    EXPECT_EQ(set(true), json::Json(nullptr));
    // Setting the flag to the value it already has makes no host call at all.
    EXPECT_EQ(host->events, Events{});

    EXPECT_EQ(set(false), json::Json(nullptr));
    // Turning the flag off removes all four preset ids, including two that were never built.
    EXPECT_EQ(host->events, (Events{"remove mcp-slack", "remove mcp-google-drive", "remove mcp-bigquery",
                                    "remove mcp-polixis", "changed"}));
}

TEST_F(FeatureFlagsCommandTest, SignedOutOnlySetsTheFlag) {
    EXPECT_EQ(set(true), json::Json(nullptr));
    // With no active account, nothing is loaded or built, but the flag is set and "changed" is
    // still reported.
    EXPECT_EQ(host->events, Events{"changed"});
    EXPECT_EQ(get()["experimentalConnectors"], true);
}

TEST_F(FeatureFlagsCommandTest, AccountChangeWhileBuildingStopsTheRest) {
    active->set_active_account_if_changed(std::string("alice"));
    host->servers = {{{"id", "mcp-slack"}}, {{"id", "mcp-bigquery"}}};
    host->switch_on = "mcp-slack";
    EXPECT_EQ(set(true), json::Json(nullptr));
    // The account switched during the slack build, so that connector is not installed and bigquery
    // is never built. "changed" is still sent.
    EXPECT_EQ(host->events, (Events{"load alice", "build mcp-slack for alice", "changed"}));
}

TEST_F(FeatureFlagsCommandTest, RefusalsLeaveTheFlagOff) {
    active->set_active_account_if_changed(std::string("alice"));
    host->load_error = "Failed to read MCP servers";
    auto failed = set(true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Failed to read MCP servers");

    for (const char* label : {"settings-overlay", "search"}) {
        // These views are turned down before any load is attempted, which is why the log ends up
        // holding only the single "load alice".
        auto refused = set(true, label);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "only the main webview may report feature flags");
    }

    auto missing = run("set_desktop_feature_flags", "ovra-window", {{"flags", {{"other", true}}}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "invalid args `flags` for command `set_desktop_feature_flags`: missing field `experimentalConnectors`");
    // None of the failed calls left the flag on.
    EXPECT_EQ(get()["experimentalConnectors"], false);
    EXPECT_EQ(host->events, Events{"load alice"});
}

}  // namespace
}  // namespace ovra::feature_flags
