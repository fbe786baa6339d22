/*
 * Covers the MCP credential code: the destination digest that ties stored secrets to where a
 * server sends them, the keyring item names kept per server, deleting those items,
 * BoundSecretStore, which checks or rewrites the "mcp-<id>:binding" item before loading or storing
 * a secret, and McpOAuthCredentialStore, which keeps an OAuth record as JSON in the "mcp-<id>"
 * item. MemorySecretStore logs each call and can fail on a chosen key, so tests check both the
 * calls made and the items left.
 */
#include "tools/connectors/mcp/mcp_credentials.hpp"

#include "memory_secret_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace ovra::tools::connectors::mcp {
namespace {

using testing::MemorySecretStore;

// What the system's own tool says the digest of a text is.
std::string sha256sum(const std::string& text) {
    // The file name carries the process id, so test processes running at once do not write the
    // same file.
    auto path = std::filesystem::temp_directory_path() / ("ovra-digest-" + std::to_string(::getpid()));
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string cmd = "sha256sum " + path.string();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 128> buf{};
    std::string out;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    std::filesystem::remove(path);
    // sha256sum prints 64 hex characters followed by the file name; only the digest is kept.
    return out.substr(0, 64);
}

// Both helpers make a server with id "a", which gives every item name below its "mcp-a" prefix.
McpServerConfig stdio(std::vector<std::string> args, StringMap env = {}, std::vector<std::string> secret_env = {}) {
    return {"a", "A", std::nullopt, StdioTransport{"npx", std::move(args), std::move(env), std::move(secret_env)}};
}
McpServerConfig http(std::string url, HttpAuth auth) {
    return {"a", "A", std::nullopt, HttpTransport{std::move(url), std::move(auth), {}}};
}

// http servers give [kind, URL exactly as typed, auth kind]; stdio servers give [kind, command,
// args, env object in key order], with "é" kept unescaped; secret_env names and OAuth details
// never appear, and the digest must equal the system tool's SHA-256 of that exact text.
TEST(McpDestinationTest, DigestIsTheSha256OfTheCompactArray) {
    struct Case {
        std::string_view name;
        McpServerConfig server;
        std::string_view want_json;
    };
    const Case cases[] = {
        {"http none, URL as configured", http("https://Example.test/mcp/", NoAuth{}),
         R"(["http","https://Example.test/mcp/","none"])"},
        {"http oauth", http("https://x.test", OAuthAuth{{"read"}, "id", std::nullopt, {}}),
         R"(["http","https://x.test","oauth"])"},
        {"stdio env in name order", stdio({"-y", "p\"q"}, {{"Z", "1"}, {"A", "é"}}, {"SECRET"}),
         R"(["stdio","npx",["-y","p\"q"],{"A":"é","Z":"1"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcp_credential_destination_json(c.server), c.want_json);
        EXPECT_EQ(mcp_credential_destination(c.server), sha256sum(std::string(c.want_json)));
    }
}

// Only what changes where secrets go changes the digest: args, env values and auth kind do; the
// display name, extra secret_env names and the OAuth scopes, client, resource and parameters do
// not.
TEST(McpDestinationTest, OnlyWhereSecretsGoChangesTheDigest) {
    auto base = stdio({"x"}, {{"A", "1"}}, {"T"});
    auto more_secret_env = base;
    std::get<StdioTransport>(more_secret_env.transport).secret_env.push_back("U");
    auto renamed = base;
    renamed.display_name = "Other";
    auto other_arg = stdio({"y"}, {{"A", "1"}}, {"T"});
    auto other_env = stdio({"x"}, {{"A", "2"}}, {"T"});
    EXPECT_EQ(mcp_credential_destination(base), mcp_credential_destination(more_secret_env));
    EXPECT_EQ(mcp_credential_destination(base), mcp_credential_destination(renamed));
    EXPECT_NE(mcp_credential_destination(base), mcp_credential_destination(other_arg));
    EXPECT_NE(mcp_credential_destination(base), mcp_credential_destination(other_env));

    auto oauth = http("https://x.test", OAuthAuth{});
    auto scoped = http("https://x.test", OAuthAuth{{"a", "b"}, "client", "res", {{"p", "v"}}});
    auto token = http("https://x.test", TokenAuth{"Bearer"});
    EXPECT_EQ(mcp_credential_destination(oauth), mcp_credential_destination(scoped));
    EXPECT_NE(mcp_credential_destination(oauth), mcp_credential_destination(token));
}

// Four fixed items always appear, plus "env:<name>" for each secret_env and "header:<name>" for
// each header, taken from every configuration passed in and sorted, so X-A precedes X-B.
TEST(McpCredentialItemsTest, ListsEveryItemOfTheConfigurationsSorted) {
    std::vector<McpServerConfig> one{stdio({}, {}, {"TOKEN"})};
    EXPECT_EQ(
        mcp_credential_item_names("a", one),
        (std::vector<std::string>{"mcp-a", "mcp-a:binding", "mcp-a:client_secret", "mcp-a:env:TOKEN", "mcp-a:token"}));
    EXPECT_EQ(mcp_credential_item_names("a", {}),
              (std::vector<std::string>{"mcp-a", "mcp-a:binding", "mcp-a:client_secret", "mcp-a:token"}));
    std::vector<McpServerConfig> old_and_new{http("u", HeadersAuth{{{"X-B", ""}, {"X-A", ""}}}), http("u", NoAuth{})};
    EXPECT_EQ(mcp_credential_item_names("a", old_and_new),
              (std::vector<std::string>{"mcp-a", "mcp-a:binding", "mcp-a:client_secret", "mcp-a:header:X-A",
                                        "mcp-a:header:X-B", "mcp-a:token"}));
}

// Items are removed in the order given and the first failure stops it: k1 is gone, k2 failed and
// stays, k3 is never tried; the store's message gains a prefix.
TEST(McpCredentialItemsTest, DeletingStopsAtTheFirstFailure) {
    auto store = std::make_shared<MemorySecretStore>();
    for (auto key : {"k1", "k2", "k3"}) store->put(key, "v");
    store->fail_key("k2");
    auto deleted = runtime::block_on(delete_mcp_credential_items(store, {"k1", "k2", "k3"}));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "could not clear stored credentials: keyring said no");
    EXPECT_EQ(store->items(), (std::map<std::string, std::string>{{"k2", "v"}, {"k3", "v"}}));
}

// before and after differ only in their argument, so their destination digests differ.
class BoundSecretStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemorySecretStore> inner = std::make_shared<MemorySecretStore>();
    McpServerConfig before = stdio({"v1"}, {}, {"TOKEN"});
    McpServerConfig after = stdio({"v2"}, {}, {"TOKEN"});
};

// The first store writes the binding as before's digest; a store bound to after reads only the
// binding on load, sees a mismatch and returns success with no value, leaving the old secret in
// place.
TEST_F(BoundSecretStoreTest, SecretsStoredForADestinationComeBackOnlyThere) {
    auto bound = BoundSecretStore::create(inner, before);
    ASSERT_TRUE(runtime::block_on(bound->store("mcp-a:env:TOKEN", "s3cret")));
    EXPECT_EQ(inner->items().at("mcp-a:binding"), mcp_credential_destination(before));
    EXPECT_EQ(runtime::block_on(bound->load("mcp-a:env:TOKEN")).value(), "s3cret");

    // The server now points elsewhere: the old secret is neither handed out nor read.
    auto moved = BoundSecretStore::create(inner, after);
    inner->clear_calls();
    auto loaded = runtime::block_on(moved->load("mcp-a:env:TOKEN"));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(inner->calls(), (std::vector<std::string>{"load mcp-a:binding"}));
    EXPECT_EQ(inner->items().count("mcp-a:env:TOKEN"), 1u);
}

TEST_F(BoundSecretStoreTest, StoringForANewDestinationDeletesTheOldItemsFirst) {
    inner->put("mcp-a:binding", mcp_credential_destination(before));
    inner->put("mcp-a:env:TOKEN", "old");
    inner->put("mcp-a", "{\"client_id\":\"x\"}");
    inner->put("mcp-b:token", "other server");
    auto bound = BoundSecretStore::create(inner, after);
    inner->clear_calls();
    ASSERT_TRUE(runtime::block_on(bound->store("mcp-a:client_secret", "new")));
    // Storing for a new destination reads the binding, removes the four fixed items and each env
    // item, whether present or not, in sorted order, then writes the new binding and only then the
    // secret; mcp-b's item is untouched.
    EXPECT_EQ(inner->calls(),
              (std::vector<std::string>{"load mcp-a:binding", "remove mcp-a", "remove mcp-a:client_secret",
                                        "remove mcp-a:env:TOKEN", "remove mcp-a:token", "store mcp-a:binding",
                                        "store mcp-a:client_secret"}));
    EXPECT_EQ(inner->items(), (std::map<std::string, std::string>{{"mcp-a:binding", mcp_credential_destination(after)},
                                                                  {"mcp-a:client_secret", "new"},
                                                                  {"mcp-b:token", "other server"}}));
}

// When a removal fails, store returns the store's error as is, the binding still names before's
// digest and the new secret is never written.
TEST_F(BoundSecretStoreTest, AFailedDeleteKeepsTheOldBindingAndWritesNothing) {
    inner->put("mcp-a:binding", mcp_credential_destination(before));
    inner->put("mcp-a:env:TOKEN", "old");
    inner->fail_key("mcp-a:env:TOKEN");
    auto bound = BoundSecretStore::create(inner, after);
    auto stored = runtime::block_on(bound->store("mcp-a:token", "new"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "keyring said no");
    EXPECT_EQ(inner->items().at("mcp-a:binding"), mcp_credential_destination(before));
    EXPECT_EQ(inner->items().count("mcp-a:token"), 0u);
}

// Records are written compactly in a fixed member order: client_id, token_response with token_type
// set to "bearer" and extra members such as id_token last, granted_scopes, token_received_at, then
// issuer as null when unset; nothing stored loads as nullopt.
TEST(McpOAuthCredentialStoreTest, RecordsKeepTheirMemberOrderAndBinding) {
    auto inner = std::make_shared<MemorySecretStore>();
    auto server = http("https://x.test/mcp", OAuthAuth{});
    McpOAuthCredentialStore oauth(BoundSecretStore::create(inner, server));

    EXPECT_EQ(runtime::block_on(oauth.load()).value(), std::nullopt);

    McpOAuthCredentials record;
    record.client_id = "client";
    McpTokenResponse token;
    token.access_token = "at";
    token.expires_in = 3600;
    token.refresh_token = "rt";
    token.extra["id_token"] = "x";
    record.token_response = token;
    record.granted_scopes = {"read", "write"};
    record.token_received_at = 1700000000;
    ASSERT_TRUE(runtime::block_on(oauth.save(record)));
    EXPECT_EQ(
        inner->items().at("mcp-a"),
        R"({"client_id":"client","token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,)"
        R"("refresh_token":"rt","id_token":"x"},"granted_scopes":["read","write"],"token_received_at":1700000000,)"
        R"("issuer":null})");
    EXPECT_EQ(runtime::block_on(oauth.load()).value(), record);

    // A registration's secret comes last, with the client it was issued for.
    record.issuer = "https://as.test/";
    // registered_client appears only when set, and last; a registered_client without its
    // client_secret fails to load.
    record.registered_client = McpRegisteredClient{"client", "s3cret"};
    ASSERT_TRUE(runtime::block_on(oauth.save(record)));
    EXPECT_TRUE(inner->items().at("mcp-a").ends_with(
        R"("issuer":"https://as.test/","registered_client":{"client_id":"client","client_secret":"s3cret"}})"));
    EXPECT_EQ(runtime::block_on(oauth.load()).value(), record);
    inner->put("mcp-a", R"({"client_id":"a","registered_client":{"client_id":"a"}})");
    auto unpaired = runtime::block_on(oauth.load());
    ASSERT_FALSE(unpaired);
    EXPECT_EQ(unpaired.error().message, "missing field `client_secret`");

    // A binding with no record reads as nothing stored; a broken record is an error.
    ASSERT_TRUE(runtime::block_on(oauth.clear()));
    EXPECT_EQ(runtime::block_on(oauth.load()).value(), std::nullopt);
    inner->put("mcp-a", R"({"client_id":"a","client_id":"b"})");
    auto duplicate = runtime::block_on(oauth.load());
    ASSERT_FALSE(duplicate);
    // The duplicate-key error gives its line and column along with the member name.
    EXPECT_EQ(duplicate.error().message, "duplicate field `client_id` at line 1 column 28");
    inner->put("mcp-a", R"({"token_response":null})");
    auto missing = runtime::block_on(oauth.load());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `client_id`");
    // The load error reaches the page and the model, so it names nothing of a damaged record.
    inner->put("mcp-a", "{\"client_id\":\"a\",\"token_response\":{\"access_token\":\"TOPSECRET\x01\"}}");
    auto damaged = runtime::block_on(oauth.load());
    ASSERT_FALSE(damaged);
    // The message names the control character and its position but not the surrounding text, so
    // the token value does not leak.
    EXPECT_EQ(damaged.error().message,
              "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1 column 61");
}

// A record whose members have the wrong kind of value: the error names the kind, never the value.
TEST(McpOAuthCredentialStoreTest, AWrongKindOfValueIsNamedWithoutTheValue) {
    auto inner = std::make_shared<MemorySecretStore>();
    McpOAuthCredentialStore oauth(BoundSecretStore::create(inner, http("https://x.test/mcp", OAuthAuth{})));
    // Saving first writes a binding that matches this server, so each raw record put afterwards is
    // parsed instead of ignored as belonging to another destination.
    ASSERT_TRUE(runtime::block_on(oauth.save(McpOAuthCredentials{.client_id = "client"})));
    const std::pair<const char*, const char*> cases[] = {
        {R"({"client_id":"a","token_response":{"access_token":"at","token_type":"bearer","expires_in":"TOPSECRET"}})",
         "invalid type: string, expected u64"},
        {R"({"client_id":"a","token_response":{"access_token":"at","token_type":"bearer","refresh_token":31337}})",
         "invalid type: integer, expected a string"},
        {R"({"client_id":"a","granted_scopes":"TOPSECRET"})", "invalid type: string, expected a sequence"},
        {R"({"client_id":"a","token_received_at":"TOPSECRET"})", "invalid type: string, expected u64"},
        {R"({"client_id":true})", "invalid type: boolean, expected a string"},
    };
    for (const auto& [record, error] : cases) {
        SCOPED_TRACE(record);
        inner->put("mcp-a", record);
        auto loaded = runtime::block_on(oauth.load());
        ASSERT_FALSE(loaded);
        // Each message names the JSON kind found and the kind expected; none contains the
        // TOPSECRET value.
        EXPECT_EQ(loaded.error().message, error);
    }
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
