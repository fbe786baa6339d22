/*
 * Implements the save, remove and list commands for the active account's MCP servers. Save and
 * remove each take a connector-operation permit and load the server file on a blocking thread.
 * They then delete keyring items that no longer fit and rewrite the file under its lock. Last,
 * they rebuild or tear down the live connector in the registry and announce the change. Keyring
 * deletion runs before the file write, so a failed deletion ends the command with the file
 * untouched. List only reads the file on the calling thread.
 */
#include "tools/connectors/mcp/mcp_server_commands.hpp"

#include "account/active_account.hpp"
#include "common/log.hpp"
#include "shell/event_sink.hpp"
#include "tools/connectors/mcp/mcp_connector_builder.hpp"
#include "tools/connectors/mcp/mcp_credentials.hpp"
#include "tools/connectors/mcp/mcp_tool_cache.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/registry/connect.hpp"
#include "tools/registry/connector_state.hpp"
#include "tools/registry/tool_registry.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>

namespace ovra::tools::connectors::mcp {
namespace {

using core::ArgReader;
using core::CommandContext;
using core::CommandResult;
using runtime::Task;

// Fails, naming the command and the parameter, both when the call has no states at all and when T
// is not registered.
template <class T>
Result<std::shared_ptr<T>> state(const CommandContext& call, std::string_view parameter) {
    std::shared_ptr<T> found = call.states ? call.states->try_get<T>() : nullptr;
    if (!found)
        return fail(fmt::format("command `{}` needs the application state `{}`, which is not registered", call.command,
                                parameter));
    return found;
}

// What the bodies work with, fetched before they start.
struct McpCommandContext {
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<account::ActiveAccount> active;
    std::shared_ptr<shell::EventSink> events;        // none: nothing is announced
    std::shared_ptr<McpSecretStores> secret_stores;  // none: the keyring
    std::shared_ptr<RebuildContext> rebuild;         // none: the served account is not checked
};

Result<McpCommandContext> command_context(const CommandContext& call) {
    McpCommandContext out;
    OVRA_TRY(out.registry, state<ToolRegistry>(call, "registry"));
    OVRA_TRY(out.active, state<account::ActiveAccount>(call, "active"));
    // call.states is known to be set here, because the required lookups above would have failed
    // without it. Each of these three may be absent.
    out.events = call.states->try_get<shell::EventSink>();
    out.secret_stores = call.states->try_get<McpSecretStores>();
    out.rebuild = call.states->try_get<RebuildContext>();
    return out;
}

// The same "mcp-{server id}" form as mcp_key_prefix, so the connector id and the keyring prefix
// agree.
std::string connector_id_of(std::string_view server_id) {
    return "mcp-" + std::string(server_id);
}

Task<Result<std::vector<McpServerConfig>>> load_servers(std::string account) {
    auto load = [account] { return load_mcp_servers(account); };
    auto task = runtime::run_blocking(std::move(load));
    co_return co_await std::move(task);
}

Task<CommandResult> save_body(McpCommandContext context, McpServerConfig server, bool featured) {
    if (auto valid = validate_mcp_server_id(server.id); !valid) co_return std::unexpected(valid.error());
    const std::string id = connector_id_of(server.id);
    auto permit = begin_connector_operation(*context.registry, id);
    if (!permit) co_return fail(write_connection_error(permit.error()));
    OVRA_CO_TRY(std::string account, context.active->require_active_account());

    auto load = load_servers(account);
    OVRA_CO_TRY(auto servers, co_await std::move(load));
    auto existing = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.id == server.id; });
    const bool is_new = existing == servers.end();
    // Transports are compared as serialised JSON. A change outside the transport does not count as
    // changed and keeps the registry's remembered success.
    const bool changed = is_new || !same_mcp_transport(*existing, server);

    auto store = open_account_secrets(context.secret_stores.get(), account);
    // Items that no longer fit: a new server may find leftovers of an earlier one with its id, and
    // a server that now points elsewhere must not take its old secrets along.
    std::vector<std::string> stale;
    // A new server clears every item its own configuration names. An existing server clears the
    // items of both its old and new configurations, but only when the destination digest differs.
    // With the same destination stale stays empty and nothing is deleted.
    if (is_new) {
        std::vector<McpServerConfig> configs{server};
        stale = mcp_credential_item_names(server.id, configs);
    } else if (mcp_credential_destination(*existing) != mcp_credential_destination(server)) {
        std::vector<McpServerConfig> configs{*existing, server};
        stale = mcp_credential_item_names(server.id, configs);
    }
    auto remove = delete_mcp_credential_items(store, std::move(stale));
    if (auto removed = co_await std::move(remove); !removed) co_return std::unexpected(removed.error());

    // Read again under the file's lock: another server saved meanwhile stays in the list.
    auto write = [account, server] {
        return update_mcp_servers(account, [&](std::vector<McpServerConfig>& list) {
            auto slot = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == server.id; });
            if (slot == list.end())
                list.push_back(server);
            else
                *slot = server;
            return true;
        });
    };
    auto write_task = runtime::run_blocking(std::move(write));
    auto written = co_await std::move(write_task);
    if (!written) co_return std::unexpected(written.error());

    // The remembered success of the connector is cleared only when the transport changed.
    if (changed) {
        if (auto forgot = context.registry->forget_connector_success(id); !forgot)
            log::get("ovra_lib::tools")->error("{}", forgot.error().message);
    }

    auto secrets = open_account_secrets(context.secret_stores.get(), account);
    auto build = make_mcp_connector(server, secrets, account);
    auto connector = co_await std::move(build);
    // A built connector replaces the registered one, and a failed replace is only logged. The
    // command still succeeds after the file is written.
    if (connector) {
        auto replace = replace_connector(context.registry, connector);
        if (auto replaced = co_await std::move(replace); !replaced)
            log::get("ovra_lib::tools")->error("{}", replaced.error().message);
    } else {
        // Nothing to put in its place: the old connector still speaks for the old configuration,
        // so it goes.
        auto taken = context.registry->unregister_connector(id);
        if (taken && *taken) {
            if (ConnectorSession* session = (**taken)->connector->session()) {
                auto close = session->close();
                co_await std::move(close);
            }
        }
        if (context.events) emit_connector_changed(*context.events, id);
    }
    // Telemetry is sent only for a newly added server. The last argument is true when the caller
    // did not mark it as featured.
    if (is_new && context.events) emit_connector_telemetry(*context.events, false, !featured);
    co_return json::Json(nullptr);
}

Task<CommandResult> remove_body(McpCommandContext context, std::string server_id, bool featured) {
    const std::string id = connector_id_of(server_id);
    auto permit = begin_connector_operation(*context.registry, id);
    if (!permit) co_return fail(write_connection_error(permit.error()));
    OVRA_CO_TRY(std::string account, context.active->require_active_account());

    auto load = load_servers(account);
    OVRA_CO_TRY(auto servers, co_await std::move(load));
    // matches may be empty when the server is not in the file. clear_mcp_credentials still deletes
    // the base items, and found only decides the telemetry.
    std::vector<McpServerConfig> matches;
    for (const auto& s : servers)
        if (s.id == server_id) matches.push_back(s);
    const bool found = !matches.empty();

    auto store = open_account_secrets(context.secret_stores.get(), account);
    auto clear = clear_mcp_credentials(store, server_id, std::move(matches));
    if (auto cleared = co_await std::move(clear); !cleared) co_return std::unexpected(cleared.error());

    auto write = [account, server_id] {
        return update_mcp_servers(account, [&](std::vector<McpServerConfig>& list) {
            std::erase_if(list, [&](const auto& s) { return s.id == server_id; });
            return true;
        });
    };
    auto write_task = runtime::run_blocking(std::move(write));
    auto written = co_await std::move(write_task);
    if (!written) co_return std::unexpected(written.error());

    // From here on the server is gone; what is left to tidy up cannot make the command fail.
    auto forget = forget_registered_connector(context.registry, id);
    co_await std::move(forget);
    auto taken = context.registry->unregister_connector(id);
    if (taken && *taken) {
        if (ConnectorSession* session = (**taken)->connector->session()) {
            auto close = session->close();
            co_await std::move(close);
        }
    }
    // The cached tool list is removed and any error is ignored. A missing cache file is not a
    // failure.
    if (auto path = mcp_tool_cache_path(account, server_id)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }

    (void)context.registry->set_connector_enabled_state(id, true);
    (void)context.registry->update_state([&](ConnectorState& s) {
        s.tool_policies.erase(id);
        s.approved_tools.erase(id);
        s.always_allowed.erase(id);
        return false;
    });
    // Mid-switch the registry holds another account's state, which must not land in this file.
    bool serving = !context.rebuild || !context.rebuild->host || context.rebuild->host->served_account() == account;
    if (auto snapshot = context.registry->connector_state_snapshot(); snapshot && serving) {
        auto persist = [account, snapshot = std::move(*snapshot)] { return write_connector_state(account, snapshot); };
        auto persist_task = runtime::run_blocking(std::move(persist));
        if (auto persisted = co_await std::move(persist_task); !persisted)
            log::get("ovra_lib::tools")->warn("failed to persist connector state: {}", persisted.error().message);
    }
    if (context.events) {
        emit_connector_changed(*context.events, id);
        if (found) emit_connector_telemetry(*context.events, true, !featured);
    }
    co_return json::Json(nullptr);
}

}  // namespace

// Equality follows whatever mcp_transport_to_json writes, so two transports that serialise the
// same are treated as the same.
bool same_mcp_transport(const McpServerConfig& a, const McpServerConfig& b) {
    return mcp_transport_to_json(a.transport) == mcp_transport_to_json(b.transport);
}

Task<CommandResult> save_mcp_server(CommandContext call, json::Json args) {
    ArgReader reader(call.command, args);
    // Arguments are read before the application states are looked up, so a malformed argument
    // fails first. featured defaults to false when absent.
    OVRA_CO_TRY(auto server, reader.record<McpServerConfig>("server", mcp_server_from_json));
    OVRA_CO_TRY(auto featured, reader.optional_boolean("featured"));
    OVRA_CO_TRY(auto context, command_context(call));
    auto body = save_body(std::move(context), std::move(server), featured.value_or(false));
    co_return co_await std::move(body);
}

Task<CommandResult> remove_mcp_server(CommandContext call, json::Json args) {
    ArgReader reader(call.command, args);
    OVRA_CO_TRY(auto server_id, reader.text("serverId"));
    OVRA_CO_TRY(auto featured, reader.optional_boolean("featured"));
    OVRA_CO_TRY(auto context, command_context(call));
    auto body = remove_body(std::move(context), std::move(server_id), featured.value_or(false));
    co_return co_await std::move(body);
}

// Reads the file synchronously on the calling thread, unlike save and remove, which use
// run_blocking.
core::OrderedCommandResult list_mcp_servers(const CommandContext& call, const json::Json& args) {
    OVRA_TRY(auto active, state<account::ActiveAccount>(call, "active"));
    OVRA_TRY(std::string account, active->require_active_account());
    OVRA_TRY(auto servers, load_mcp_servers(account));
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& server : servers) out.push_back(mcp_server_to_json(server));
    return out;
}

}  // namespace ovra::tools::connectors::mcp
