/*
 * Turns an account's configured MCP servers into registry connectors. `make_mcp_connector` first
 * copies the process-wide test builder under its mutex and calls it if one is set; otherwise it
 * awaits `build_mcp_connector`. `build_account_mcp_connectors` loads the server list on the
 * blocking pool, migrates legacy endpoints, leaves out experimental presets when asked, and builds
 * the servers one after another, dropping null results. `open_account_secrets` picks the
 * application's store opener when one is set, and the account's keychain store otherwise.
 */
#include "tools/connectors/mcp/mcp_connector_builder.hpp"

#include "common/log.hpp"
#include "feature_flags/desktop_feature_flags.hpp"
#include "runtime/guarded.hpp"
#include "tools/connectors/mcp/mcp_migration.hpp"
#include "tools/keychain/keychain_secret_store.hpp"

#include <algorithm>
#include <mutex>

namespace ovra::tools::connectors::mcp {
namespace {

// Guards `g_builder`, which tests replace from any thread while rebuilds read it.
std::mutex g_builder_mutex;
testing::McpConnectorBuilder g_builder;

// Returns a copy, so the builder runs without the mutex held, and a replacement made meanwhile
// does not affect a call already in progress.
testing::McpConnectorBuilder installed_builder() {
    std::lock_guard lock(g_builder_mutex);
    return g_builder;
}

// When the flag gives no preset list, no server id counts as experimental.
bool is_experimental(const std::string& id) {
    auto presets = feature_flags::experimental_connector_presets();
    if (!presets) return false;
    return std::find(presets->begin(), presets->end(), id) != presets->end();
}

}  // namespace

runtime::Task<std::shared_ptr<Connector>> make_mcp_connector(McpServerConfig server,
                                                             std::shared_ptr<keychain::SecretStore> secrets,
                                                             std::string account_id) {
    // A test builder's result is returned as is, even null. `server` is only lent to it, because
    // the builder takes a const reference.
    if (auto builder = installed_builder()) co_return builder(server);
    auto task = build_mcp_connector(std::move(server), std::move(secrets), std::move(account_id));
    co_return co_await std::move(task);
}

std::shared_ptr<keychain::SecretStore> open_account_secrets(const McpSecretStores* stores,
                                                            const std::string& account_id) {
    // Both `stores` and its `open` must be set; if either is missing, the keychain store is used.
    if (stores && stores->open) return stores->open(account_id);
    return keychain::KeychainSecretStore::create(account_id);
}

runtime::Task<std::vector<std::shared_ptr<Connector>>> build_account_mcp_connectors(
    std::string account_id, std::shared_ptr<keychain::SecretStore> secrets, bool experimental) {
    std::vector<std::shared_ptr<Connector>> out;
    // The lambda captures its own copy of the account id for the blocking-pool job.
    auto load = [account_id] { return load_mcp_servers(account_id); };
    auto load_task = runtime::run_blocking(std::move(load));
    auto loaded = co_await std::move(load_task);
    if (!loaded) {
        log::get("ovra_lib::tools")->error("failed to build MCP connectors: {}", loaded.error().message);
        co_return out;
    }
    // Before anything is built, so this rebuild's connectors already use the current endpoint.
    auto migrate = migrate_legacy_mcp_endpoints(std::move(*loaded), secrets, account_id);
    auto servers = co_await std::move(migrate);
    for (auto& server : servers) {
        // Experimental presets are skipped only when `experimental` is off. With it on, every
        // migrated server is built.
        if (!experimental && is_experimental(server.id)) continue;
        auto build = make_mcp_connector(std::move(server), secrets, account_id);
        auto connector = co_await std::move(build);
        // A null connector is dropped, so `out` can be shorter than `servers`; the order of the
        // rest is kept.
        if (connector) out.push_back(std::move(connector));
    }
    co_return out;
}

namespace testing {
// Takes the same mutex as `installed_builder`, so a reader sees either the old builder or the new
// one whole.
void set_mcp_connector_builder(McpConnectorBuilder builder) {
    std::lock_guard lock(g_builder_mutex);
    g_builder = std::move(builder);
}
}  // namespace testing

}  // namespace ovra::tools::connectors::mcp
