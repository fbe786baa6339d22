/*
 * Connects, forgets and cancels registered connectors. connect_registered_connector takes the
 * connector's permit and runs connect_step: credentials first, then the session. When an attempt
 * id is given, connect_step is raced against wait_for_cancel. The outcome is then recorded on the
 * registry and the attempt id is cleared. cancel_connector_attempt adds an id to the operation's
 * cancelled set and notifies. Waiters read the Notify generation before checking, so a notify that
 * lands in between is not lost. warm_up_connector is the background connect run after a rebuild.
 */
#include "tools/registry/connect.hpp"

#include "common/log.hpp"

namespace ovra::tools {
namespace {

constexpr std::string_view kLogTarget = "ovra_lib::tools::registry";

// What the connect step leaves behind for the bookkeeping, also when it is abandoned half way:
// whether credentials were newly stored by this attempt.
struct AttemptProgress {
    bool stored_credentials = false;
};

// The progress is shared so the caller still sees stored_credentials when the race ends this step
// half way. A connector with credentials opens its session only after they connect; one with only
// a session goes straight to open.
runtime::Task<ConnectionOutcome> connect_step(ConnectorEntry entry, std::optional<json::Json> credentials, bool warm_up,
                                              std::shared_ptr<AttemptProgress> progress) {
    Connector& connector = *entry->connector;
    if (ConnectorCredentials* creds = connector.credentials()) {
        auto connected = co_await creds->connect(std::move(credentials), warm_up);
        if (!connected) co_return std::unexpected(ConnectionError::from_auth(connected.error()));
        progress->stored_credentials = *connected;
    }
    if (ConnectorSession* session = connector.session()) {
        auto opened = co_await session->open();
        if (!opened) co_return std::unexpected(ConnectionError::from_tool(opened.error()));
    }
    co_return ConnectionOutcome{};
}

// Fails only when the cancelled set cannot be read; callers then treat the attempt as not
// cancelled.
Result<bool> is_cancelled(ConnectorOperation& op, const std::string& attempt_id) {
    OVRA_TRY(auto cancelled, op.cancelled.read());
    return cancelled->contains(attempt_id);
}

// Ends once the attempt id is in the cancelled set. The generation is read before the check, so
// a cancel that lands between the check and the wait still wakes it.
runtime::Task<void> wait_for_cancel(std::shared_ptr<ConnectorOperation> op, std::string attempt_id) {
    for (;;) {
        auto seen = op->cancelled_changed.generation();
        // A poisoned lock cannot tell; the connect step then decides the outcome alone.
        auto cancelled = is_cancelled(*op, attempt_id);
        if (cancelled && *cancelled) co_return;
        co_await op->cancelled_changed.wait_past(seen);
    }
}

}  // namespace

std::expected<runtime::PermitLock::Permit, ConnectionError> begin_connector_operation(ToolRegistry& registry,
                                                                                     std::string_view connector_id) {
    auto op = registry.connector_operation(connector_id);
    if (!op) return std::unexpected(ConnectionError::failed(op.error().message));
    // try_acquire does not wait: a held permit gives a Failed error with kOperationBusy at once.
    auto permit = (*op)->permit.try_acquire();
    if (!permit) return std::unexpected(ConnectionError::failed(std::string(kOperationBusy)));
    return std::move(*permit);
}

runtime::Task<ConnectionOutcome> connect_registered_connector(std::shared_ptr<ToolRegistry> registry,
                                                              std::string connector_id,
                                                              std::optional<json::Json> credentials,
                                                              std::optional<std::string> attempt_id, bool warm_up) {
    // The permit lives until this coroutine returns, so the connect and all of its bookkeeping run
    // under it.
    auto permit = begin_connector_operation(*registry, connector_id);
    if (!permit) co_return std::unexpected(permit.error());
    auto op = registry->connector_operation(connector_id);
    if (!op) co_return std::unexpected(ConnectionError::failed(op.error().message));

    auto found = registry->get_connector(connector_id);
    if (!found) co_return std::unexpected(ConnectionError::failed(found.error().message));
    // The lookup worked but found no entry: the connector is not registered.
    if (!*found) co_return std::unexpected(ConnectionError::unknown_connector(connector_id));
    ConnectorEntry entry = std::move(**found);
    ConnectorCredentials* creds = entry->connector->credentials();
    // A connector with neither credentials nor a session fails as NothingToConnect, which warm-up
    // ignores.
    if (!creds && !entry->connector->session())
        co_return std::unexpected(ConnectionError::nothing_to_connect(connector_id));

    auto progress = std::make_shared<AttemptProgress>();
    ConnectionOutcome outcome;
    bool cancelled = false;
    if (!attempt_id) {
        outcome = co_await connect_step(entry, std::move(credentials), warm_up, progress);
    } else {
        // An attempt cancelled before it starts never runs connect_step, so no credentials are
        // requested.
        auto already = is_cancelled(**op, *attempt_id);
        if (already && *already) {
            cancelled = true;
        } else {
            // Index 0 is connect_step's outcome. Index 1 means the cancel wait ended first, and
            // the connect's outcome is not used.
            auto winner = co_await runtime::race(connect_step(entry, std::move(credentials), warm_up, progress),
                                                 wait_for_cancel(*op, *attempt_id));
            if (winner.index() == 0)
                outcome = std::move(std::get<0>(winner));
            else
                cancelled = true;
        }
        if (cancelled) outcome = std::unexpected(ConnectionError::from_auth(AuthFailure::cancelled()));
    }

    auto log = log::get(kLogTarget);
    if (outcome) {
        // A success that cannot be recorded becomes a Failed outcome.
        if (auto r = registry->record_connector_success(connector_id); !r)
            outcome = std::unexpected(ConnectionError::failed(r.error().message));
    } else {
        const ConnectionError& error = outcome.error();
        bool not_configured = error.kind == ConnectionError::Kind::Auth && error.auth &&
                              error.auth->kind == AuthFailure::Kind::NotConfigured;
        // A warm-up that finds no configured credentials records nothing, so an unconfigured
        // connector keeps its activity as it was. Every other failure is recorded, including
        // NotConfigured on a user's connect.
        if (!(warm_up && not_configured)) {
            // Credentials this attempt stored must not outlive its failure.
            if (progress->stored_credentials && creds) (void)co_await creds->forget();
            Result<void> recorded;
            if (cancelled)
                recorded = registry->record_connector_activity(connector_id, "cancelled", ConnectorActivity::untried());
            else
                recorded = registry->record_connector_activity(connector_id, connection_error_label(error),
                                                               ConnectorActivity::failed(write_connection_error(error)));
            if (!recorded) log->error("could not record connector activity: {}", recorded.error().message);
        }
    }

    // The id leaves the cancelled set after success, failure and cancel alike. If the lock is
    // poisoned, that error replaces the outcome.
    if (attempt_id) {
        auto ids = (*op)->cancelled.lock();
        if (!ids) co_return std::unexpected(ConnectionError::failed("cancellation lock poisoned"));
        (*ids)->erase(*attempt_id);
    }
    co_return outcome;
}

runtime::Task<ConnectionOutcome> forget_registered_connector(std::shared_ptr<ToolRegistry> registry,
                                                             std::string connector_id) {
    auto found = registry->get_connector(connector_id);
    if (!found) co_return std::unexpected(ConnectionError::failed(found.error().message));
    if (!*found) co_return std::unexpected(ConnectionError::unknown_connector(connector_id));
    ConnectorEntry entry = std::move(**found);
    ConnectorCredentials* creds = entry->connector->credentials();
    if (!creds) co_return std::unexpected(ConnectionError::nothing_to_forget(connector_id));
    // The session is closed before the credentials are forgotten, and the close's result is not
    // checked. Any later step that fails returns at once, leaving the steps after it undone.
    if (ConnectorSession* session = entry->connector->session()) co_await session->close();
    auto forgotten = co_await creds->forget();
    if (!forgotten) co_return std::unexpected(ConnectionError::failed(forgotten.error().message));
    if (auto r = registry->forget_connector_activity(connector_id); !r)
        co_return std::unexpected(ConnectionError::failed(r.error().message));
    if (auto r = registry->forget_connector_success(connector_id); !r)
        co_return std::unexpected(ConnectionError::failed(r.error().message));
    co_return ConnectionOutcome{};
}

Result<void> cancel_connector_attempt(ToolRegistry& registry, std::string_view connector_id,
                                      const std::string& attempt_id) {
    OVRA_TRY(auto op, registry.connector_operation(connector_id));
    {
        // The scope drops the lock before notify_all, so woken waiters can read the set.
        OVRA_TRY(auto ids, op->cancelled.lock());
        ids->insert(attempt_id);
    }
    op->cancelled_changed.notify_all();
    return {};
}

runtime::Task<void> warm_up_connector(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<shell::EventSink> events,
                                      std::string connector_id) {
    // Passes no credentials and no attempt id, so a warm-up cannot be cancelled by id and runs
    // connect_step alone.
    auto outcome = co_await connect_registered_connector(registry, connector_id, std::nullopt, std::nullopt, true);
    if (outcome) {
        if (events) emit_connector_changed(*events, connector_id);
        co_return;
    }
    const ConnectionError& error = outcome.error();
    // Both this case and missing credentials are expected for many connectors, so they end without
    // a log line.
    if (error.kind == ConnectionError::Kind::NothingToConnect) co_return;
    if (error.kind == ConnectionError::Kind::Auth && error.auth && error.auth->kind == AuthFailure::Kind::NotConfigured)
        co_return;
    log::get("ovra_lib::tools")->warn("warm-up failed for {}: {}", connector_id, connection_error_label(error));
}

}  // namespace ovra::tools
