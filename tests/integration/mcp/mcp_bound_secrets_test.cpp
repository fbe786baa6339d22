// The destination binding of MCP secrets against the real Secret Service of the test session
// (scripts/test-session.sh runs an unlocked gnome-keyring on a private D-Bus).

#include "tools/connectors/mcp/mcp_credentials.hpp"

#include "tools/keychain/keychain_secret_store.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ovra::tools::connectors::mcp {
namespace {

// A stdio config for "it-server" running node with the given arguments and one secret variable,
// TOKEN; the test changes only the arguments, and that alone gives the secrets a different
// destination.
McpServerConfig local(std::vector<std::string> args) {
    return {"it-server", "Local", std::nullopt, StdioTransport{"node", std::move(args), {}, {"TOKEN"}}};
}

TEST(McpBoundSecretsKeyring, SecretsFollowTheirDestination) {
    // The process id in the directory and the account name keeps concurrent runs from sharing
    // keyring items.
    auto dir = std::filesystem::temp_directory_path() / ("ovra-mcp-keyring-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    pending_deletes::record_config_dir(dir / "config");
    std::string account = "it-mcp-" + std::to_string(::getpid());
    auto inner = keychain::KeychainSecretStore::create(account);
    auto before = local({"v1.js"});
    auto after = local({"v2.js"});

    // The first binding is to the v1 set-up; a store and load through it round-trip as usual.
    auto first = BoundSecretStore::create(inner, before);
    ASSERT_TRUE(runtime::block_on(first->store("mcp-it-server:env:TOKEN", "one")));
    EXPECT_EQ(runtime::block_on(first->load("mcp-it-server:env:TOKEN")).value(), "one");

    auto moved = BoundSecretStore::create(inner, after);
    // Bound to the v2 set-up, the same underlying store returns nothing for the token written
    // under v1.
    EXPECT_EQ(runtime::block_on(moved->load("mcp-it-server:env:TOKEN")).value(), std::nullopt);
    ASSERT_TRUE(runtime::block_on(moved->store("mcp-it-server:client_secret", "two")));
    // The old destination's item went before the new binding was written.
    EXPECT_EQ(runtime::block_on(inner->load("mcp-it-server:env:TOKEN")).value(), std::nullopt);
    // The binding item in the underlying store now holds the v2 destination, as computed by
    // mcp_credential_destination.
    EXPECT_EQ(runtime::block_on(inner->load("mcp-it-server:binding")).value(), mcp_credential_destination(after));
    EXPECT_EQ(runtime::block_on(moved->load("mcp-it-server:client_secret")).value(), "two");

    std::vector<McpServerConfig> configs{after};
    // Clearing the server's credentials also removes the binding item.
    ASSERT_TRUE(runtime::block_on(clear_mcp_credentials(inner, "it-server", configs)));
    EXPECT_EQ(runtime::block_on(inner->load("mcp-it-server:binding")).value(), std::nullopt);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp
