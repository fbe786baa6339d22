#include "tools/registry/registry_host.hpp"

#include "common/log.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"
#include "runtime/task.hpp"
#include "shell/event_sink.hpp"
#include "tools/registry/connector_state.hpp"

namespace ovra::tools {
namespace {

runtime::Task<void> write_state_in_background(std::string account_id, ConnectorState snapshot) {
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto write = [account_id, snapshot] { return write_connector_state(account_id, snapshot); };
    auto written = co_await runtime::run_blocking(std::move(write));
    if (written) co_return;
    log::get("ovra_lib::tools")->error("failed to persist connector state: {}", written.error().message);
    reporting::report_failure(reporting::kConfigCategory, "Connector state save failed");
}

}  // namespace

void emit_connector_changed(shell::EventSink& events, const std::string& connector_id) {
    events.emit("connector:changed", nlohmann::json(connector_id));
}

void emit_connector_telemetry(shell::EventSink& events, bool removed, bool mcp) {
    events.emit("telemetry:connector",
                nlohmann::json{{"action", removed ? "removed" : "added"}, {"kind", mcp ? "mcp" : "catalog"}});
}

void host_persist_state(const std::optional<std::string>& account_id, const ConnectorState& snapshot) {
    if (!account_id) return;
    // The file writer drops a snapshot older than the one already on disk, so these background
    // writes may finish in any order.
    runtime::spawn(write_state_in_background(*account_id, snapshot));
}

}  // namespace ovra::tools
