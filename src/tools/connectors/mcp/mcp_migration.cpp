/*
 * Moves servers still configured for a retired endpoint of one hosted MCP service to its current
 * endpoint and scopes. For each legacy entry the keyring items are cleared first, and only on
 * success are the URL and scopes rewritten in memory. The changes are then saved once through
 * update_mcp_servers on a blocking thread, which checks each entry again under the file's lock.
 * The returned list is the in-memory one, so migrated entries come back rewritten whether or not
 * the save succeeded.
 */
#include "tools/connectors/mcp/mcp_migration.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "tools/connectors/mcp/mcp_credentials.hpp"

#include <algorithm>

#ifndef OVRA_LEGACY_MCP_HOST
// Defining OVRA_LEGACY_MCP_HOST at build time replaces this default. Both the legacy check and
// current_mcp_endpoint use the same host.
#define OVRA_LEGACY_MCP_HOST "mcp.atlassian.com"
#endif

namespace ovra::tools::connectors::mcp {
namespace {

// Requires an http transport with OAuth auth, which is_legacy_mcp_entry has confirmed before each
// call. The scope list is replaced whole, not merged with the old one.
void migrate_entry(McpServerConfig& server) {
    auto& http = std::get<HttpTransport>(server.transport);
    http.url = current_mcp_endpoint();
    std::get<OAuthAuth>(http.auth).scopes = current_mcp_scopes();
}

}  // namespace

std::string_view legacy_mcp_host() {
    return OVRA_LEGACY_MCP_HOST;
}

std::string current_mcp_endpoint() {
    return "https://" + std::string(legacy_mcp_host()) + "/v2/mcp";
}

const std::vector<std::string>& current_mcp_scopes() {
    static const std::vector<std::string> scopes{"read:me",
                                                 "read:account",
                                                 "offline_access",
                                                 "read:jira:agent-interface",
                                                 "write:jira:agent-interface",
                                                 "search:jira:agent-interface",
                                                 "read:confluence:agent-interface",
                                                 "write:confluence:agent-interface",
                                                 "search:confluence:agent-interface",
                                                 "search:rovo:agent-interface"};
    return scopes;
}

// The host must match exactly. Trailing slashes are stripped, so "/v1/mcp/" matches while
// "/v1/mcp/x" does not. A URL that does not parse, or auth other than OAuth, is never legacy.
bool is_legacy_mcp_entry(const McpServerConfig& server, std::string_view host) {
    const auto* http = std::get_if<HttpTransport>(&server.transport);
    if (!http || !std::holds_alternative<OAuthAuth>(http->auth)) return false;
    auto url = url::Url::parse(http->url);
    if (!url || url->host() != host) return false;
    std::string path = url->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path == "/v1/mcp" || path == "/v1/sse";
}

runtime::Task<std::vector<McpServerConfig>> migrate_legacy_mcp_endpoints(std::vector<McpServerConfig> servers,
                                                                         std::shared_ptr<keychain::SecretStore> store,
                                                                         std::string account_id) {
    std::vector<std::string> migrated;
    for (auto& server : servers) {
        if (!is_legacy_mcp_entry(server)) continue;
        // The entry's own configuration is passed so the cleared item names include the secret env
        // and header items it uses, besides the base items.
        std::vector<McpServerConfig> configs{server};
        auto clear = clear_mcp_credentials(store, server.id, std::move(configs));
        auto cleared = co_await std::move(clear);
        // The entry keeps its legacy URL, so the next rebuild finds it again and retries.
        // Rewriting only after a successful clear means a moved entry never keeps credentials
        // stored for the old endpoint.
        if (!cleared) {
            log::get("ovra_lib::tools::connectors::mcp::migrations")
                ->warn("{}: failed to drop legacy OAuth credentials, will retry: {}", server.id,
                       cleared.error().message);
            continue;
        }
        migrate_entry(server);
        migrated.push_back(server.id);
    }
    if (migrated.empty()) co_return servers;

    auto log = log::get("ovra_lib::tools::connectors::mcp");
    // The file is read again under its lock, so a server saved meanwhile is kept; only the
    // entries whose credentials were dropped above move.
    auto save = [account_id, migrated] {
        return update_mcp_servers(account_id, [&](std::vector<McpServerConfig>& current) {
            bool changed = false;
            for (auto& entry : current) {
                if (std::find(migrated.begin(), migrated.end(), entry.id) == migrated.end()) continue;
                if (!is_legacy_mcp_entry(entry)) continue;
                migrate_entry(entry);
                changed = true;
            }
            return changed;
        });
    };
    auto save_task = runtime::run_blocking(std::move(save));
    auto saved = co_await std::move(save_task);
    // This rebuild still goes on with the migrated list. The file keeps the legacy entries, whose
    // items are already gone, and the next rebuild will retry the save.
    if (!saved) {
        log->warn("failed to save migrated MCP servers, will retry: {}", saved.error().message);
        co_return servers;
    }
    for (const auto& id : migrated) log->info("{}: moved to the current MCP endpoint; reconnect required", id);
    co_return servers;
}

}  // namespace ovra::tools::connectors::mcp
