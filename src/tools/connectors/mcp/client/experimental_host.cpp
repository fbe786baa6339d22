/*
 * Connects the experimental MCP presets to the tool registry. Servers are loaded for an account
 * and turned into JSON. Each JSON entry is built back into a connector using that account's secret
 * store, then swapped into the registry. Removal unregisters a connector by id and closes its
 * session if it has one. Each change notice is passed to the rebuild spawner with the configured
 * delay.
 */
#include "tools/connectors/mcp/client/experimental_host.hpp"

#include "common/log.hpp"
#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"
#include "tools/rebuild/connectors_changed.hpp"

namespace ovra::tools::connectors::mcp::client {

namespace {
constexpr std::string_view kToolsTarget = "ovra_lib::tools";
}

McpExperimentalHost::McpExperimentalHost(std::shared_ptr<ToolRegistry> registry,
                                         std::shared_ptr<shell::EventSink> events, OpenSecrets open_secrets,
                                         runtime::Duration changed_delay)
    : m_registry(std::move(registry)),
      m_events(std::move(events)),
      m_open_secrets(std::move(open_secrets)),
      m_changed_delay(changed_delay) {}

runtime::Task<Result<std::vector<json::Json>>> McpExperimentalHost::load_experimental_servers(std::string account) {
    // Loading is handed to run_blocking and awaited, so the read happens outside this coroutine's
    // own execution.
    auto loading = runtime::run_blocking([account] { return load_mcp_servers(account); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::vector<json::Json> out;
    // Each selected server is dumped and parsed back, so the list holds json::Json values in the
    // form mcp_server_from_json reads in build_connector.
    for (const auto& server : select_experimental_mcp_servers(*loaded))
        out.push_back(json::Json::parse(mcp_server_to_json(server).dump()));
    co_return out;
}

runtime::Task<McpExperimentalHost::Built> McpExperimentalHost::build_connector(json::Json server, std::string account) {
    auto config = mcp_server_from_json(server);
    if (!config) {
        // The list was read from our own file a moment ago; a server that no longer
        // reads back is left out rather than registered half-built.
        log::get(kToolsTarget)->error("failed to build MCP connectors: {}", config.error().message);
        co_return nullptr;
    }
    // The secret store is opened anew for each build, for the account the connector is built
    // under.
    auto secrets = m_open_secrets(account);
    auto building = build_mcp_connector(std::move(*config), std::move(secrets), std::move(account));
    std::shared_ptr<Connector> connector = co_await std::move(building);
    co_return connector;
}

runtime::Task<void> McpExperimentalHost::replace_connector(Built built) {
    auto connector = std::static_pointer_cast<Connector>(built);
    // A null Built comes from a server build_connector refused; nothing is registered for it.
    if (!connector) co_return;
    auto replacing = tools::replace_connector(m_registry, std::move(connector));
    auto replaced = co_await std::move(replacing);
    if (!replaced) log::get(kToolsTarget)->error("{}", replaced.error().message);
}

runtime::Task<void> McpExperimentalHost::remove_connector(std::string connector_id) {
    // An error result is logged; an empty success means no connector had this id, so there is no
    // session to close.
    auto removed = m_registry->unregister_connector(connector_id);
    if (!removed) {
        log::get(kToolsTarget)->error("{}", removed.error().message);
        co_return;
    }
    if (!*removed) co_return;
    if (ConnectorSession* session = (**removed)->connector->session()) {
        auto closing = session->close();
        co_await std::move(closing);
    }
}

void McpExperimentalHost::connectors_changed() {
    // The delay defaults to 300 ms (see the constructor).
    rebuild::spawn_connectors_changed(m_events, m_changed_delay);
}

}  // namespace ovra::tools::connectors::mcp::client
