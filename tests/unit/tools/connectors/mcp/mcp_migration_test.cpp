/*
 * Tests the migration of legacy OAuth MCP entries to the current endpoint. The first test checks
 * which entries count as legacy. The fixture then runs the async migration against an in-memory
 * secret store and a temporary app directory. Stored credentials are dropped first, and only then
 * are the URL and scopes rewritten and the file saved. An entry whose credentials cannot be
 * cleared stays as it was. The last test shows the account's connector build working from the
 * migrated list.
 */
#include "tools/connectors/mcp/mcp_migration.hpp"

#include "core/paths.hpp"
#include "log_capture.hpp"
#include "memory_secret_store.hpp"
#include "support/test_dir.hpp"
#include "tools/connectors/mcp/mcp_connector_builder.hpp"
#include "unit/tools/core_fakes.hpp"

#include <gtest/gtest.h>

namespace ovra::tools::connectors::mcp {
namespace {

using testing::LogCapture;
using testing::MemorySecretStore;

// Non-default scopes, client id, resource, authorize params and headers let the tests show that
// migration replaces only the URL and the scopes.
McpServerConfig oauth_server(std::string id, std::string url) {
    return {std::move(id), "Rovo", "work",
            HttpTransport{std::move(url), OAuthAuth{{"old:scope"}, "cid", "res", {{"p", "v"}}}, {{"X-H", "1"}}}};
}

TEST(McpMigrationTest, RecognisesOnlyTheLegacyEndpoints) {
    // The host comes from the migration module, so the cases follow it if it changes.
    const std::string host(legacy_mcp_host());
    std::string upper_host = host;
    for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        McpServerConfig server;
        bool legacy;
    };
    // An entry is legacy only with OAuth over HTTP on this host and a path of exactly /v1/mcp or
    // /v1/sse. Trailing slashes, host case, a port, plain http and a query are ignored, but path
    // case and further segments are not. Token auth, no auth and stdio are never legacy, even when
    // the URL matches.
    const Case cases[] = {
        {"legacy mcp path", oauth_server("a", "https://" + host + "/v1/mcp"), true},
        {"legacy sse path with slashes", oauth_server("a", "https://" + host + "/v1/sse//"), true},
        {"upper-case host, port, http", oauth_server("a", "http://" + upper_host + ":8443/v1/sse?x=1"), true},
        {"current path", oauth_server("a", "https://" + host + "/v2/mcp"), false},
        {"further segments", oauth_server("a", "https://" + host + "/v1/mcp/extra"), false},
        {"upper-case path", oauth_server("a", "https://" + host + "/V1/MCP"), false},
        {"other host", oauth_server("a", "https://other.test/v1/mcp"), false},
        {"unparsable", oauth_server("a", "not a url"), false},
        {"token auth",
         {"a", "A", std::nullopt, HttpTransport{"https://" + host + "/v1/mcp", TokenAuth{"Bearer"}, {}}},
         false},
        {"no auth", {"a", "A", std::nullopt, HttpTransport{"https://" + host + "/v1/mcp", NoAuth{}, {}}}, false},
        {"stdio", {"a", "A", std::nullopt, StdioTransport{"https://" + host + "/v1/mcp", {}, {}, {}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_legacy_mcp_entry(c.server), c.legacy);
    }
}

class McpMigration : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory, and app paths are pointed at it, so saved files never
        // leak between tests.
        root = test::fresh_test_dir("ovra-mcp-migration");
        core::testing::set_app_dirs_root(root);
    }
    void TearDown() override {
        // The builder hook is reset so that later tests build connectors the default way.
        testing::set_mcp_connector_builder({});
        std::filesystem::remove_all(root);
    }

    std::vector<McpServerConfig> migrate(std::vector<McpServerConfig> servers) {
        // block_on runs the async migration to completion for account "acct" with the fixture's
        // store.
        return runtime::block_on(migrate_legacy_mcp_endpoints(std::move(servers), store, "acct"));
    }

    std::filesystem::path root;
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    const std::string host{legacy_mcp_host()};
};

TEST_F(McpMigration, MovesLegacyEntriesAfterDroppingTheirCredentials) {
    std::vector<McpServerConfig> servers{oauth_server("one", "https://" + host + "/v1/sse"),
                                         oauth_server("keep", "https://other.test/v1/mcp"),
                                         oauth_server("two", "http://" + host + ":444/v1/mcp/")};
    ASSERT_TRUE(save_mcp_servers("acct", servers));
    // Credentials live under "mcp-<id>", some with suffixes. Items for "one" and "two" belong to
    // legacy entries; "mcp-keep" belongs to the entry that stays.
    for (auto key : {"mcp-one", "mcp-one:binding", "mcp-two:client_secret", "mcp-keep"}) store->put(key, "v");
    LogCapture capture("ovra_lib::tools::connectors::mcp");

    auto migrated = migrate(servers);

    // The expected list differs only for entries 0 and 2. Both end up as https on the bare host at
    // /v2/mcp, so entry 2 loses its http scheme, its port 444 and its trailing slash.
    auto expected = servers;
    for (auto* s : {&expected[0], &expected[2]}) {
        auto& http = std::get<HttpTransport>(s->transport);
        http.url = "https://" + host + "/v2/mcp";
        std::get<OAuthAuth>(http.auth).scopes = current_mcp_scopes();
    }
    // The returned list and the saved file agree, and the untouched middle entry keeps its place.
    EXPECT_EQ(migrated, expected);
    EXPECT_EQ(load_mcp_servers("acct").value(), expected);
    // Every credential item of the migrated entries is gone, while the other entry's item is kept.
    EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"mcp-keep", "v"}}));
    // One info line is logged per migrated entry, in list order.
    EXPECT_EQ(capture.text(),
              "info one: moved to the current MCP endpoint; reconnect required\n"
              "info two: moved to the current MCP endpoint; reconnect required\n");
}

TEST_F(McpMigration, AnEntryWhoseCredentialsStayIsLeftWhereItWas) {
    std::vector<McpServerConfig> servers{oauth_server("one", "https://" + host + "/v1/sse")};
    ASSERT_TRUE(save_mcp_servers("acct", servers));
    // Making the binding item fail to delete makes the credential drop fail for "one".
    store->fail_key("mcp-one:binding");
    // The narrower migrations target still captures the warning.
    LogCapture capture("ovra_lib::tools::connectors::mcp::migrations");
    // The entry is left unchanged both in the result and on disk, and the warning says the
    // migration will retry.
    EXPECT_EQ(migrate(servers), servers);
    EXPECT_EQ(load_mcp_servers("acct").value(), servers);
    EXPECT_EQ(capture.text(),
              "warning one: failed to drop legacy OAuth credentials, will retry: could not clear stored credentials: "
              "keyring said no\n");
}

TEST_F(McpMigration, NothingLegacyTouchesNothing) {
    std::vector<McpServerConfig> servers{oauth_server("a", "https://other.test/v1/mcp")};
    // With nothing legacy the store is never called and the file is never written; it does not
    // exist because this test never saved it.
    EXPECT_EQ(migrate(servers), servers);
    EXPECT_TRUE(store->calls().empty());
    EXPECT_FALSE(std::filesystem::exists(mcp_servers_path("acct").value()));
}

// The rebuild builds its connectors from the migrated list.
TEST_F(McpMigration, TheRebuildsConnectorUsesTheNewEndpoint) {
    // The file holds one legacy entry and one other entry.
    ASSERT_TRUE(save_mcp_servers(
        "acct", {oauth_server("one", "https://" + host + "/v1/mcp"), oauth_server("slack", "https://slack.test/mcp")}));
    std::vector<McpServerConfig> built;
    // The hook records each config it is asked to build and returns a fake connector instead.
    testing::set_mcp_connector_builder([&](const McpServerConfig& server) {
        built.push_back(server);
        return std::make_shared<core_fakes::FakeConnector>("mcp-" + server.id);
    });
    // With experimental connectors off, only one of the two saved entries is built, and the config
    // handed to the builder already carries the migrated /v2/mcp URL.
    auto connectors = runtime::block_on(build_account_mcp_connectors("acct", store, false));
    ASSERT_EQ(connectors.size(), 1u);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(std::get<HttpTransport>(built[0].transport).url, "https://" + host + "/v2/mcp");

    // With experimental connectors on, the experimental preset is built too.
    built.clear();
    connectors = runtime::block_on(build_account_mcp_connectors("acct", store, true));
    // Turning the flag on raises the count of returned connectors to two.
    EXPECT_EQ(connectors.size(), 2u);
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
