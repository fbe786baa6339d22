/*
 * Tests the save, remove and list MCP server commands, run through the same command rows the
 * dispatcher uses. The fixture places a tool registry, the active account, a recording event sink
 * and a per-account secret-store provider into a state registry. Its builder hook makes fake
 * connectors that have a session and records each one. Saving clears leftover credentials,
 * registers a fresh connector and emits telemetry. Changing a server keeps or drops credentials
 * and the success record depending on what changed, and removal clears every trace of the server.
 */
#include "tools/connectors/mcp/mcp_server_commands.hpp"

#include "account/active_account.hpp"
#include "app/dispatch.hpp"
#include "common/files.hpp"
#include "core/paths.hpp"
#include "memory_secret_store.hpp"
#include "shell/ipc.hpp"
#include "support/test_dir.hpp"
#include "tools/commands/commands.hpp"
#include "tools/connectors/mcp/mcp_connector_builder.hpp"
#include "tools/connectors/mcp/mcp_credentials.hpp"
#include "tools/connectors/mcp/mcp_tool_cache.hpp"
#include "tools/registry/connect.hpp"
#include "tools/registry/tool_registry.hpp"
#include "unit/tools/core_fakes.hpp"
#include "unit/tools/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ovra::tools::connectors::mcp {
namespace {

using core_fakes::FakeConnector;
using testing::MemorySecretStore;

// An HTTP server config with OAuth auth by default and no request headers.
McpServerConfig http_server(std::string id, std::string url, HttpAuth auth = OAuthAuth{}) {
    return {std::move(id), "Remote", std::nullopt, HttpTransport{std::move(url), std::move(auth), {}}};
}
// A stdio server config whose only variable part is the list of secret env names.
McpServerConfig stdio_server(std::string id, std::vector<std::string> secret_env) {
    return {std::move(id), "Local", std::nullopt, StdioTransport{"node", {"server.js"}, {}, std::move(secret_env)}};
}

// The MCP server commands as the dispatcher runs them, over a memory keyring and connectors
// that record their session closes.
class McpServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_test_dir("ovra-mcp-commands");
        core::testing::set_app_dirs_root(root);
        // Commands look these shared objects up from the state registry, so each must be managed
        // before a command runs.
        states.manage(registry);
        states.manage(active);
        states.manage<shell::EventSink>(sink);
        // The provider ignores the account name and always returns the fixture's memory store.
        states.manage(std::make_shared<McpSecretStores>(McpSecretStores{
            [store = store](const std::string&) -> std::shared_ptr<keychain::SecretStore> { return store; }}));
        // The lock is needed because the concurrent-save test reaches this hook from several
        // threads. Setting has_session makes every later close show up in the connector's count.
        testing::set_mcp_connector_builder([this](const McpServerConfig& server) {
            auto connector = std::make_shared<FakeConnector>("mcp-" + server.id);
            connector->has_session = true;
            std::lock_guard lock(built_mutex);
            built.push_back({server, connector});
            return connector;
        });
        // With "acct" active, every command reads and writes that account's file.
        active->set_active_account_if_changed("acct");
    }
    void TearDown() override {
        testing::set_mcp_connector_builder({});
        std::filesystem::remove_all(root);
    }

    // Finds the row by name and calls whichever entry point it has: inline, inline-ordered or
    // task. An inline-ordered answer is re-parsed from its dump so callers always get a plain
    // Json.
    core::CommandResult run(std::string_view name, json::Json args) {
        for (const auto& row : tools::command_rows()) {
            if (row.name != name) continue;
            core::CommandContext call{std::string(name), "ovra-window", "ovra-window", "ovra://localhost", &states};
            if (row.run_inline) return row.run_inline(call, args);
            if (row.run_inline_ordered) {
                auto answer = row.run_inline_ordered(call, args);
                if (!answer) return std::unexpected(answer.error());
                return json::Json::parse(answer->dump());
            }
            return runtime::block_on(row.run_task(call, std::move(args)));
        }
        // An unknown command name fails the test and returns an error, so the caller's check fails
        // too.
        ADD_FAILURE() << "no command " << name;
        return fail("no command");
    }
    // The server is sent in its file JSON form. The featured flag is added only when given, so
    // both its absence and an explicit value can be tested.
    core::CommandResult save(const McpServerConfig& server, std::optional<bool> featured = std::nullopt) {
        json::Json args{{"server", json::Json::parse(mcp_server_to_json(server).dump())}};
        if (featured) args["featured"] = *featured;
        return run("save_mcp_server", args);
    }
    // A successful command with a null value gives "null"; a failure gives the error message.
    static std::string text(const core::CommandResult& r) { return r ? r->dump() : r.error().message; }

    std::vector<McpServerConfig> file() { return load_mcp_servers("acct").value(); }
    // Connector ids are "mcp-<id>". A missing entry gives nullptr, and the cast assumes the fake
    // builder made the connector.
    std::shared_ptr<FakeConnector> registered(const std::string& id) {
        auto entry = registry->get_connector(id).value();
        return entry ? std::static_pointer_cast<FakeConnector>((*entry)->connector) : nullptr;
    }
    // Telemetry events are the payloads sent on the "telemetry:connector" channel.
    std::vector<json::Json> telemetry() { return sink->payloads("telemetry:connector"); }

    std::filesystem::path root;
    shell::StateRegistry states;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<tools::testing::RecordingSink> sink = std::make_shared<tools::testing::RecordingSink>();
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::mutex built_mutex;
    // Each entry pairs the config the builder received with the fake connector it returned.
    std::vector<std::pair<McpServerConfig, std::shared_ptr<FakeConnector>>> built;
};

TEST_F(McpServerCommands, SavingANewServerClearsLeftoversAndRegistersIt) {
    // A leftover item under the new server's prefix must be cleared, while another server's item
    // must survive.
    store->put("mcp-a:token", "left over from a hand-edited file");
    store->put("mcp-b:token", "another server");
    auto server = http_server("a", "https://a.test/mcp");

    EXPECT_EQ(text(save(server)), "null");
    EXPECT_EQ(file(), (std::vector<McpServerConfig>{server}));
    EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"mcp-b:token", "another server"}}));
    ASSERT_NE(registered("mcp-a"), nullptr);
    EXPECT_EQ(built.at(0).first, server);
    // A plain save reports kind "mcp"; the featured save below reports kind "catalog".
    EXPECT_EQ(telemetry(), (std::vector<json::Json>{{{"action", "added"}, {"kind", "mcp"}}}));

    EXPECT_EQ(text(save(http_server("c", "https://c.test"), true)), "null");
    EXPECT_EQ(telemetry().back(), (json::Json{{"action", "added"}, {"kind", "catalog"}}));
}

TEST_F(McpServerCommands, SavingAChangedServerKeepsOrDropsWhatNoLongerFits) {
    struct Case {
        std::string_view name;
        McpServerConfig before;
        McpServerConfig after;
        bool items_kept;
        bool success_kept;
    };
    // items_kept says whether the stored credential items survive, and success_kept whether the
    // registry still records a past success. A rename keeps both. New scopes or new secret env
    // names keep the items but reset success. A new URL drops the credentials as well.
    const Case cases[] = {
        {"unchanged", http_server("a", "https://a.test/mcp"), http_server("a", "https://a.test/mcp"), true, true},
        {"display name only", http_server("a", "https://a.test/mcp"),
         McpServerConfig{"a", "Renamed", "now described", HttpTransport{"https://a.test/mcp", OAuthAuth{}, {}}}, true,
         true},
        {"scopes only", http_server("a", "https://a.test/mcp"),
         http_server("a", "https://a.test/mcp", OAuthAuth{{"read"}, std::nullopt, std::nullopt, {}}), true, false},
        {"secret_env only", stdio_server("a", {"TOKEN"}), stdio_server("a", {"TOKEN", "OTHER"}), true, false},
        {"new URL", http_server("a", "https://a.test/mcp"), http_server("a", "https://elsewhere.test/mcp"), false,
         false},
    };
    int n = 0;
    // Each case is copied so its ids can be rewritten in place.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a server of its own.
        std::string sid = "a" + std::to_string(n++);
        std::string id = "mcp-" + sid;
        c.before.id = sid;
        c.after.id = sid;
        ASSERT_EQ(text(save(c.before)), "null");
        auto old_connector = registered(id);
        // The success is recorded only to see whether the changed save keeps it.
        ASSERT_TRUE(registry->record_connector_success(id));
        store->put(id, "{\"client_id\":\"x\"}");
        store->put(id + ":env:TOKEN", "secret");
        // The binding holds the credential destination of the config as it was before the change.
        store->put(id + ":binding", mcp_credential_destination(c.before));
        auto items = store->items();
        auto telemetry_before = telemetry().size();

        EXPECT_EQ(text(save(c.after)), "null");
        auto listed = file();
        EXPECT_EQ(listed.back(), c.after);
        if (c.items_kept)
            EXPECT_EQ(store->items(), items);
        else
            EXPECT_EQ(store->items().count(id + ":binding") + store->items().count(id), 0u);
        EXPECT_EQ(registry->has_succeeded_once(id).value(), c.success_kept);
        // The old connector always goes, with its session.
        EXPECT_EQ(old_connector->closes, 1);
        EXPECT_NE(registered(id), old_connector);
        // Changing an existing server emits no telemetry.
        EXPECT_EQ(telemetry().size(), telemetry_before);
    }
}

TEST_F(McpServerCommands, SavingRefusesBadIdsBusyServersAndFailingKeyrings) {
    // An id containing a slash is refused before any file is created.
    auto bad = save(http_server("a/b", "https://a.test"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid MCP server id: \"a/b\"");
    EXPECT_FALSE(std::filesystem::exists(mcp_servers_path("acct").value()));

    {
        // Holding the permit marks the connector as busy, so both save and remove answer the busy
        // text until the permit goes out of scope at the end of the block.
        auto permit = begin_connector_operation(*registry, "mcp-a");
        ASSERT_TRUE(permit);
        EXPECT_EQ(text(save(http_server("a", "https://a.test"))), std::string(kOperationBusy));
        EXPECT_EQ(text(run("remove_mcp_server", {{"serverId", "a"}})), std::string(kOperationBusy));
    }

    // A binding that cannot be deleted aborts the save before the file is written or a connector
    // is registered.
    store->fail_key("mcp-a:binding");
    EXPECT_EQ(text(save(http_server("a", "https://a.test"))), "could not clear stored credentials: keyring said no");
    EXPECT_FALSE(std::filesystem::exists(mcp_servers_path("acct").value()));
    EXPECT_EQ(registered("mcp-a"), nullptr);

    // Clearing the key failure ensures that the next error comes from having no signed-in account.
    active->set_active_account_if_changed(std::nullopt);
    store->fail_key(std::nullopt);
    EXPECT_EQ(text(save(http_server("a", "https://a.test"))), "no account is signed in");
    EXPECT_EQ(text(run("list_mcp_servers", json::Json::object())), "no account is signed in");
}

TEST_F(McpServerCommands, ConcurrentSavesOfDifferentServersBothSurvive) {
    // Keyring calls take a moment, so the saves overlap between their load and their write.
    store->set_delay(std::chrono::milliseconds(20));
    constexpr int kServers = 6;
    std::vector<std::thread> callers;
    for (int i = 0; i < kServers; ++i)
        callers.emplace_back([this, i] {
            EXPECT_EQ(text(save(http_server("s" + std::to_string(i), "https://s.test/" + std::to_string(i)))), "null");
        });
    for (auto& t : callers) t.join();
    // All six entries present shows that overlapping saves do not overwrite one another.
    EXPECT_EQ(file().size(), static_cast<std::size_t>(kServers));
}

TEST_F(McpServerCommands, RemovingTakesEverythingOfTheServerAway) {
    auto server = stdio_server("a", {"TOKEN"});
    auto other = http_server("b", "https://b.test");
    ASSERT_EQ(text(save(server)), "null");
    ASSERT_EQ(text(save(other)), "null");
    auto connector = registered("mcp-a");
    store->put("mcp-a:env:TOKEN", "secret");
    store->put("mcp-a:binding", "digest");
    store->put("mcp-b:token", "kept");
    // Plants a tool cache file for "a" so the test can see removal delete it.
    store_mcp_tool_cache({"acct", "a"}, {ToolDefinition{"t", {}, "d", json::Json::object(), {}, {}, ToolPolicy::Ask}});
    // State entries for "a" and "b" and one conversation exposure are planted so the test can see
    // which of them removal clears.
    ASSERT_TRUE(registry->update_state([](ConnectorState& s) {
        s.disabled_connectors.insert("mcp-a");
        s.tool_policies["mcp-a"]["t"] = ToolPolicy::AutoApprove;
        s.approved_tools["mcp-a"]["t"] = "fp";
        s.always_allowed["mcp-a"]["t"] = "fp";
        s.tool_policies["mcp-b"]["t"] = ToolPolicy::Ask;
        s.exposed_conversations["conv"] = Exposure{};
        return false;
    }));

    // Passing featured true makes removal report kind "catalog".
    EXPECT_EQ(text(run("remove_mcp_server", {{"serverId", "a"}, {"featured", true}})), "null");
    EXPECT_EQ(file(), (std::vector<McpServerConfig>{other}));
    EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"mcp-b:token", "kept"}}));
    EXPECT_EQ(registered("mcp-a"), nullptr);
    // At least once, because removal may close the session more than once.
    EXPECT_GE(connector->closes, 1);
    EXPECT_FALSE(std::filesystem::exists(mcp_tool_cache_path("acct", "a").value()));
    auto state = registry->connector_state_snapshot().value();
    EXPECT_FALSE(state.disabled_connectors.contains("mcp-a"));
    EXPECT_FALSE(state.tool_policies.contains("mcp-a"));
    EXPECT_FALSE(state.approved_tools.contains("mcp-a"));
    EXPECT_FALSE(state.always_allowed.contains("mcp-a"));
    EXPECT_TRUE(state.tool_policies.contains("mcp-b"));
    EXPECT_TRUE(state.exposed_conversations.contains("conv"));
    // The state file of the account holds what the registry holds.
    auto stored = load_connector_state("acct");
    ASSERT_EQ(stored.outcome, LoadedConnectorState::Outcome::Loaded);
    EXPECT_EQ(stored.state, state);
    // The changed event names the connector that was removed.
    EXPECT_EQ(sink->payloads("connector:changed").back(), "mcp-a");
    EXPECT_EQ(telemetry().back(), (json::Json{{"action", "removed"}, {"kind", "catalog"}}));
}

TEST_F(McpServerCommands, RemovingAnUnknownServerStillClearsItsBaseItems) {
    // These items belong to a server that is not in the file.
    store->put("mcp-x", "record");
    store->put("mcp-x:binding", "digest");
    EXPECT_EQ(text(run("remove_mcp_server", {{"serverId", "x"}})), "null");
    EXPECT_TRUE(store->items().empty());
    EXPECT_TRUE(file().empty());
    // Removal still clears the base items and sends the changed event, but an unknown server sends
    // no telemetry.
    EXPECT_EQ(sink->payloads("connector:changed"), (std::vector<json::Json>{"mcp-x"}));
    EXPECT_TRUE(telemetry().empty());

    // An id that cannot be a file name is removed too, but no cache file is touched.
    EXPECT_EQ(text(run("remove_mcp_server", {{"serverId", "a/b"}})), "null");
}

TEST_F(McpServerCommands, ListingAnswersTheFilesForm) {
    // An empty account lists as an empty array.
    EXPECT_EQ(text(run("list_mcp_servers", json::Json::object())), "[]");
    auto server = http_server("a", "https://a.test", TokenAuth{"Bearer"});
    ASSERT_EQ(text(save(server)), "null");
    auto listed = run("list_mcp_servers", json::Json::object());
    ASSERT_TRUE(listed);
    // The listing equals the file JSON form, and a description that is not set is left out.
    EXPECT_EQ(*listed, json::Json::array({json::Json::parse(mcp_server_to_json(server).dump())}));
    EXPECT_FALSE(listed->at(0).contains("description"));
}

// The page receives each server with its keys in the file's order, through the dispatcher's
// own reply, not re-sorted.
TEST_F(McpServerCommands, ListingKeepsTheWritersKeyOrder) {
    auto server = stdio_server("z", {"TOKEN"});
    ASSERT_EQ(text(save(server)), "null");
    std::string reply;
    // The responder captures the reply text for request id 7.
    shell::Responder responder(json::Json(7), [&reply](std::string text) { reply = std::move(text); });
    core::CommandContext call{"list_mcp_servers", "ovra-window", "ovra-window", "ovra://localhost", &states};
    // Going through the dispatcher shows the real reply text, so key order counts byte for byte.
    ASSERT_TRUE(app::dispatch_command_in(tools::command_rows(), call, json::Json::object(), responder));
    EXPECT_EQ(reply, R"({"id":7,"ok":true,"value":[)" + mcp_server_to_json(server).dump() + "]}");
    // "id" must come before "display_name", as the writer places them.
    EXPECT_TRUE(reply.find(R"("id":"z","display_name")") != std::string::npos) << reply;
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
