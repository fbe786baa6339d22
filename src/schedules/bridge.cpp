/*
 * Turns six web-page commands into scheduler requests, and their replies into JSON. Each handler
 * reads its arguments with ArgReader and builds one CoordinatorRequest alternative. It then hands
 * the request to ask, which checks that the caller is the main webview, finds the
 * ScheduleCoordinator in the command's state registry, awaits submit_schedule_request and unpacks
 * the reply type the command expects. Argument errors and refused replies become the command's
 * error. kRows binds the command names to these handlers.
 */
#include "schedules/bridge.hpp"

#include "account/account_id.hpp"
#include "schedules/coordinator.hpp"

#include <array>

namespace ovra::schedules {
namespace {

using core::ArgReader;
using core::CommandContext;
using core::CommandResult;
using runtime::Task;

// A missing registry and a registry without a coordinator both read as a stopped scheduler.
Result<std::shared_ptr<ScheduleCoordinator>> coordinator_of(const CommandContext& call) {
    auto found = call.states ? call.states->try_get<ScheduleCoordinator>() : nullptr;
    if (!found) return fail("scheduler is stopped");
    return found;
}

// Elements are parsed in order, and the first one that fails ends the whole parse with its error.
Result<std::vector<Schedule>> schedules_from_json(const json::Json& value) {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    std::vector<Schedule> out;
    for (const auto& item : value) {
        OVRA_TRY(Schedule schedule, schedule_from_json(item));
        out.push_back(std::move(schedule));
    }
    return out;
}

// The common road: caller check, one request, the expected reply.
template <class Reply>
Task<Result<Reply>> ask(CommandContext call, CoordinatorRequest request) {
    // The caller check comes before the coordinator lookup, so a call from another webview gets
    // the caller error even while the scheduler is stopped.
    if (auto caller = check_schedule_caller(call.webview_label); !caller) co_return std::unexpected(caller.error());
    auto coordinator = coordinator_of(call);
    if (!coordinator) co_return std::unexpected(coordinator.error());
    auto reply = co_await submit_schedule_request(*coordinator, std::move(request));
    co_return expect_reply<Reply>(std::move(reply));
}

Task<CommandResult> schedule_connect(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    OVRA_CO_TRY(auto account_id, in.text("accountId"));
    OVRA_CO_TRY(auto version, in.unsigned_int("protocolVersion"));
    // The argument may hold values above 4294967295, so it is range checked here before the
    // narrowing cast below. The error text names the rejected number.
    if (version > UINT32_MAX)
        co_return std::unexpected(
            in.error("protocolVersion", "invalid value: integer `" + std::to_string(version) + "`, expected u32"));
    // This makes a foreign webview fail before the account id is parsed; ask repeats the check
    // before submitting.
    if (auto caller = check_schedule_caller(call.webview_label); !caller) co_return std::unexpected(caller.error());
    OVRA_CO_TRY(auto account, account::parse_account_id(account_id));
    CoordinatorRequest request = Connect{std::move(account), static_cast<std::uint32_t>(version)};
    OVRA_CO_TRY(auto connected, co_await ask<Connected>(std::move(call), std::move(request)));
    // The page must send this connection id back as connectionId on every later command.
    co_return json::Json{{"connectionId", connected.connection_id}, {"protocolVersion", connected.protocol_version}};
}

Task<CommandResult> schedule_replace(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    OVRA_CO_TRY(auto connection_id, in.text("connectionId"));
    OVRA_CO_TRY(auto schedules, in.record<std::vector<Schedule>>("schedules", schedules_from_json));
    CoordinatorRequest request = Replace{std::move(connection_id), std::move(schedules)};
    OVRA_CO_TRY(auto done, co_await ask<Done>(std::move(call), std::move(request)));
    (void)done;
    co_return json::Json(nullptr);
}

// Run records reach the page with their fields in the record's order.
Task<core::OrderedCommandResult> schedule_run_now(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    OVRA_CO_TRY(auto connection_id, in.text("connectionId"));
    OVRA_CO_TRY(auto schedule_id, in.text("scheduleId"));
    CoordinatorRequest request = RunNow{std::move(connection_id), std::move(schedule_id)};
    OVRA_CO_TRY(auto queued, co_await ask<Run>(std::move(call), std::move(request)));
    co_return run_record(queued.run);
}

// schedule_pending and schedule_unsettled.
Task<core::OrderedCommandResult> request_schedule_runs(CommandContext call, json::Json args, bool unsettled) {
    ArgReader in(call.command, args);
    OVRA_CO_TRY(auto connection_id, in.text("connectionId"));
    // One flag picks which request is built. Both carry only the connection id, and both answer
    // with a Runs list.
    CoordinatorRequest request = unsettled ? CoordinatorRequest(UnsettledRuns{std::move(connection_id)})
                                           : CoordinatorRequest(PendingRuns{std::move(connection_id)});
    OVRA_CO_TRY(auto runs, co_await ask<Runs>(std::move(call), std::move(request)));
    co_return run_records(runs.runs);
}

Task<core::OrderedCommandResult> schedule_pending(CommandContext call, json::Json args) {
    co_return co_await request_schedule_runs(std::move(call), std::move(args), false);
}

Task<core::OrderedCommandResult> schedule_unsettled(CommandContext call, json::Json args) {
    co_return co_await request_schedule_runs(std::move(call), std::move(args), true);
}

Task<CommandResult> schedule_report_status(CommandContext call, json::Json args) {
    ArgReader in(call.command, args);
    OVRA_CO_TRY(auto connection_id, in.text("connectionId"));
    OVRA_CO_TRY(auto run_id, in.text("runId"));
    // in.variant limits status to these seven names before the parse_status result is
    // dereferenced.
    OVRA_CO_TRY(auto status, in.variant("status", {"pending", "accepted", "running", "succeeded", "failed",
                                                   "interrupted", "skipped"}));
    CoordinatorRequest request = ReportStatus{std::move(connection_id), std::move(run_id), *parse_status(status)};
    OVRA_CO_TRY(auto done, co_await ask<Done>(std::move(call), std::move(request)));
    (void)done;
    co_return json::Json(nullptr);
}

// The positional rows leave the second slot null and put a CommandResult handler third. The
// designated rows set only run_ordered_task, for handlers whose run records keep their field
// order.
constexpr std::array kRows{
    core::CommandRow{"schedule_connect", nullptr, schedule_connect},
    core::CommandRow{"schedule_replace", nullptr, schedule_replace},
    core::CommandRow{.name = "schedule_run_now", .run_ordered_task = schedule_run_now},
    core::CommandRow{.name = "schedule_pending", .run_ordered_task = schedule_pending},
    core::CommandRow{.name = "schedule_unsettled", .run_ordered_task = schedule_unsettled},
    core::CommandRow{"schedule_report_status", nullptr, schedule_report_status},
};

}  // namespace

Result<void> check_schedule_caller(std::string_view webview_label) {
    // The comparison is exact and case-sensitive, so any other label fails, including an empty
    // one.
    if (webview_label != "ovra-window") return fail("schedule commands require the main webview");
    return {};
}

std::span<const core::CommandRow> command_rows() {
    // The array is a namespace-scope constant, so the span stays valid for the whole program.
    return kRows;
}

}  // namespace ovra::schedules
