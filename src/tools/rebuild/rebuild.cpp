#include "tools/rebuild/rebuild.hpp"

#include "common/log.hpp"
#include "core/app_info.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"
#include "runtime/notify.hpp"
#include "tools/approvals/approval_gate.hpp"
#include "tools/connectors/echo/echo_connector.hpp"
#include "tools/registry/connect.hpp"
#include "tools/registry/connector_state.hpp"

namespace ovra::tools {

struct RebuildContext::Serial {
    std::mutex mutex;
    bool held = false;
    runtime::Notify released;
};

std::shared_ptr<RebuildContext::Serial> RebuildContext::make_serial() {
    return std::make_shared<Serial>();
}

namespace {

constexpr std::string_view kToolsTarget = "ovra_lib::tools";

class SerialHold {
public:
    explicit SerialHold(std::shared_ptr<RebuildContext::Serial> serial) : m_serial(std::move(serial)) {}
    SerialHold(SerialHold&& other) noexcept : m_serial(std::move(other.m_serial)) {}
    SerialHold(const SerialHold&) = delete;
    SerialHold& operator=(const SerialHold&) = delete;
    SerialHold& operator=(SerialHold&&) = delete;
    ~SerialHold() {
        if (!m_serial) return;
        {
            std::lock_guard lock(m_serial->mutex);
            m_serial->held = false;
        }
        m_serial->released.notify_all();
    }

private:
    std::shared_ptr<RebuildContext::Serial> m_serial;
};

runtime::Task<SerialHold> acquire_serial(std::shared_ptr<RebuildContext::Serial> serial) {
    for (;;) {
        auto seen = serial->released.generation();
        {
            std::lock_guard lock(serial->mutex);
            if (!serial->held) {
                serial->held = true;
                break;
            }
        }
        co_await serial->released.wait_past(seen);
    }
    co_return SerialHold(serial);
}

void log_error(const Result<void>& r) {
    if (!r) log::get(kToolsTarget)->error("{}", r.error().message);
}

// Step A: everything of the previous account goes, whatever comes next.
runtime::Task<void> withdraw_previous_account(std::shared_ptr<RebuildContext> context, bool account_present) {
    auto& registry = *context->registry;
    reset_result_store(*registry.result_store(), account_present);
    // The host stops writing state files before the state is emptied: nothing of the old
    // account, and no empty state, is written in its place.
    if (context->host) context->host->set_served_account(std::nullopt);
    auto taken = registry.retire_all_connectors();
    if (!taken) log::get(kToolsTarget)->error("{}", taken.error().message);
    approvals::deny_pending_approvals();
    registry.exposure_tracker().clear();
    if (context->sources.discard_quick_ask) context->sources.discard_quick_ask();
    log_error(registry.replace_connector_state(ConnectorState{}));
    if (!taken) co_return;
    for (auto& entry : *taken) {
        if (ConnectorSession* session = entry->connector->session()) co_await session->close();
        entry.reset();
    }
}

ConnectorState load_state_for(const std::string& account_id) {
    auto loaded = load_connector_state(account_id);
    switch (loaded.outcome) {
        case LoadedConnectorState::Outcome::Loaded:
            return std::move(loaded.state);
        case LoadedConnectorState::Outcome::Missing:
            return {};
        case LoadedConnectorState::Outcome::Failed:
            if (loaded.invalid) reporting::report_failure(reporting::kConfigCategory, "Connector state load failed");
            log::get(kToolsTarget)->error("failed to load connector state: {}", loaded.error);
            return {};
    }
    return {};
}

}  // namespace

runtime::Task<void> rebuild_connectors(std::shared_ptr<RebuildContext> context, std::optional<std::string> account_id) {
    auto log = log::get(kToolsTarget);
    auto still_current = [&]() { return !context->accounts || context->accounts->active_account_id() == account_id; };

    SerialHold hold = co_await acquire_serial(context->serial);
    if (!still_current()) {
        // The account changed again while this rebuild waited its turn; the rebuild for the
        // newer account runs after it, so this one must not withdraw what that one sets up.
        log->info("skipping connector rebuild for an account that is no longer active");
        co_return;
    }

    co_await withdraw_previous_account(context, account_id.has_value());

    if (!account_id) {
        log->info("no account signed in; no connectors registered");
        rebuild::spawn_connectors_changed(context->events, context->connectors_changed_delay);
        co_return;
    }
    const std::string account = *account_id;

    // C-D. The account's connectors, in registration order. The Luminance and MCP connectors
    // are built here, between the mail connector and echo, once their modules exist.
    std::vector<std::shared_ptr<Connector>> connectors;
    if (context->sources.local_connectors) {
        // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
        auto build = [build = context->sources.local_connectors, account] { return build(account); };
        connectors = co_await runtime::run_blocking(std::move(build));
    }
    if (context->sources.mail_connector) {
        auto build = context->sources.mail_connector;
        auto task = build(account);
        auto mail = co_await std::move(task);
        if (mail) connectors.push_back(std::move(mail));
    }
    bool e2e = core::e2e_testing_enabled();
    if (context->sources.luminance_connector) {
        auto build = context->sources.luminance_connector;
        auto task = build(account);
        auto luminance = co_await std::move(task);
        if (luminance) connectors.push_back(std::move(luminance));
    }
    if (e2e) connectors.push_back(std::make_shared<connectors::echo::EchoConnector>());
    // C3. Built one at a time in file order; registered after the built-in ones (F1).
    if (context->sources.mcp_connectors) {
        auto building = context->sources.mcp_connectors(account);
        auto mcp = co_await std::move(building);
        for (auto& connector : mcp)
            if (connector) connectors.push_back(std::move(connector));
    }

    // E. The permission state, read on the blocking pool.
    auto load = [account] { return load_state_for(account); };
    ConnectorState state = co_await runtime::run_blocking(std::move(load));
    if (!still_current()) {
        log->info("account changed during the connector rebuild for {}; nothing registered", account);
        co_return;
    }

    // D, E and F1 without a wait in between: the connectors and their state appear together.
    log_error(context->registry->replace_connector_state(std::move(state)));
    for (auto& connector : connectors) log_error(context->registry->register_connector(connector));
    if (e2e) log::get("ovra_lib::tools::connectors::echo")->info("registered echo connector: echo__auto, echo__ask");
    if (context->host) context->host->set_served_account(account);
    log->info("connectors now serving account {}", account);

    // F3-F4. Warm-up in the background.
    bool secure_storage = false;
    if (context->sources.secure_storage_available)
        secure_storage = context->sources.secure_storage_available().value_or(false);
    auto entries = context->registry->list_connectors();
    if (!entries) {
        log->error("{}", entries.error().message);
    } else {
        for (auto& entry : *entries) {
            if (!secure_storage && entry->connector->credentials()) {
                log->warn("secure storage is unavailable; not connecting {}", entry->connector->id());
                continue;
            }
            runtime::spawn(warm_up_connector(context->registry, context->events, entry->connector->id()));
        }
    }

    // G.
    rebuild::spawn_connectors_changed(context->events, context->connectors_changed_delay);
}

std::function<runtime::Task<void>(std::optional<std::string>)> rebuild_hook(std::shared_ptr<RebuildContext> context) {
    // Not a coroutine lambda: it only hands its copy of the context to the free coroutine.
    return
        [context](std::optional<std::string> account_id) { return rebuild_connectors(context, std::move(account_id)); };
}

}  // namespace ovra::tools
