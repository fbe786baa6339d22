/*
 * Drives the schedule coordinator end to end through the app's registered commands, as the web
 * page would. A fixture registers an active account, a recording event sink, a tool registry with
 * fake connectors "c" and "d", and a held clock, then starts the scheduler over those states.
 * Tests call commands by name through run, which blocks on the command's task and returns its
 * reply in page order, and read emitted events through the sink. The held clock lets a test freeze
 * the scheduler's next time reading, change the account meanwhile and then let the step finish.
 */
#include "schedules/coordinator.hpp"

#include "app/dispatch.hpp"
#include "core/paths.hpp"
#include "shell/event_sink.hpp"
#include "support/test_dir.hpp"
#include "tools/registry/tool_registry.hpp"
#include "unit/tools/connectors/mcp/log_capture.hpp"
#include "unit/tools/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace ovra::schedules {
namespace {

using namespace std::chrono_literals;

// Records every emitted event as one string, label, event name and JSON payload, so tests can
// compare exact lists.
class LabelledSink : public shell::EventSink {
public:
    // Unlabelled emits are recorded under the label "*".
    void emit(std::string_view event, const nlohmann::json& payload) override { emit_to("*", event, payload); }
    Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex);
        // When deaf, each emit fails and records nothing, letting a test see how the coordinator
        // handles an unreachable page.
        if (deaf) return fail("no web view listens");
        events.push_back(std::string(label) + " " + std::string(event) + " " + payload.dump());
        return {};
    }
    // Returns the events so far and empties the list, so each check sees only what happened since
    // the last one.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    std::mutex mutex;
    std::vector<std::string> events;
    bool deaf = false;  // no page listens: every emit fails
};

// The scheduler's UTC clock; a test can hold the next reading until it lets go, to change the
// account while a step is under way.
struct HeldClock {
    // Guards every field below; the condition variable signals both entry into a held read and the
    // release.
    std::mutex mutex;
    std::condition_variable changed;
    UtcTime now = parse_timestamp("2026-01-01T12:00:00Z").value();
    // armed holds the next read, entered reports that a read is being held, released lets it
    // return.
    bool armed = false, entered = false, released = false;

    // When armed, signals entry and blocks until release, then disarms, so only one reading is
    // held per arm.
    UtcTime read() {
        std::unique_lock lock(mutex);
        if (armed) {
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            armed = false;
        }
        return now;
    }
    // Resets entered and released as well, so a leftover release from an earlier round cannot let
    // the next read through.
    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
        entered = released = false;
    }
    // Returns false if no read reaches the clock within five seconds, instead of hanging the test.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return entered; });
    }
    // Notifies under the lock so the blocked read wakes and sees released set.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class SchedulerThroughCommands : public ::testing::Test {
protected:
    // The app directory root is set first so stores are written to a fresh directory; the states
    // must be managed before start_scheduler is given them.
    void SetUp() override {
        core::testing::set_app_dirs_root(test::fresh_test_dir("ovra-scheduler"));
        states.manage(active);
        states.manage<shell::EventSink>(sink);
        states.manage(registry);
        ASSERT_TRUE(registry->register_connector(std::make_shared<tools::testing::FakeConnector>("c")));
        ASSERT_TRUE(registry->register_connector(std::make_shared<tools::testing::FakeConnector>("d")));
        SchedulerOptions options;
        options.max_sleep = 60s;  // no check of its own while the scenario runs
        // The lambda copies the shared pointer, so the clock stays alive as long as the scheduler
        // keeps the function.
        options.clock = [clock = clock] { return clock->read(); };
        coordinator = start_scheduler(states, options);
    }
    void TearDown() override { coordinator->stop(); }

    // The reply as the page gets it: records keep their field order.
    core::OrderedCommandResult run(std::string_view name, json::Json args, std::string label = "ovra-window") {
        // Ordered commands return their reply as is; others are parsed back from their dump, and
        // an unknown name fails the test.
        const core::CommandRow* row = app::find_command(name);
        if (row && row->run_ordered_task)
            return runtime::block_on(row->run_ordered_task(call(name, label), std::move(args)));
        if (!row || !row->run_task) {
            ADD_FAILURE() << "no task command " << name;
            return fail("no command");
        }
        auto result = runtime::block_on(row->run_task(call(name, label), std::move(args)));
        if (!result) return std::unexpected(result.error());
        return json::OrderedJson::parse(result->dump());
    }
    // Builds a context carrying the command name, the window label and an origin, with the
    // fixture's states.
    core::CommandContext call(std::string_view name, std::string label = "ovra-window") {
        return core::CommandContext{std::string(name), label, label, "ovra://localhost", &states};
    }
    // Success becomes its JSON text and failure its message, so one string comparison checks
    // either outcome.
    static std::string text(const core::OrderedCommandResult& r) { return r ? r->dump() : r.error().message; }

    shell::StateRegistry states;
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<LabelledSink> sink = std::make_shared<LabelledSink>();
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<HeldClock> clock = std::make_shared<HeldClock>();
    std::shared_ptr<ScheduleCoordinator> coordinator;
};

// Writes the reply through out, which must outlive the task until it is joined.
runtime::Task<void> run_into(core::OrderedTaskCommand command, core::CommandContext call, json::Json args,
                             core::OrderedCommandResult* out) {
    *out = co_await command(std::move(call), std::move(args));
}

TEST_F(SchedulerThroughCommands, ARunFromConnectToSucceeded) {
    active->set_active_account_if_changed("acct-a");
    struct Refusal {
        const char* name;
        std::string label;
        json::Json args;
        std::string want;
    };
    // Each refusal varies one thing from a valid connect: the calling web view, a space in the
    // account id, an account other than the active one, or protocol version 2.
    const Refusal refusals[] = {
        {"another web view", "settings-overlay", {{"accountId", "acct-a"}, {"protocolVersion", 1}},
         "schedule commands require the main webview"},
        {"invalid account id", "ovra-window", {{"accountId", "acct a"}, {"protocolVersion", 1}},
         "account id contains an unexpected character: ' '"},
        {"another account", "ovra-window", {{"accountId", "acct-b"}, {"protocolVersion", 1}},
         "schedule account does not match the active account"},
        {"protocol 2", "ovra-window", {{"accountId", "acct-a"}, {"protocolVersion", 2}},
         "unsupported schedule bridge protocol"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(text(run("schedule_connect", r.args, r.label)), r.want);
    }

    auto connected = run("schedule_connect", {{"accountId", "acct-a"}, {"protocolVersion", 1}});
    ASSERT_TRUE(connected) << connected.error().message;
    const std::string connection = (*connected)["connectionId"];
    // The test checks only the connection id's length, 36 characters.
    EXPECT_EQ(connection.size(), 36u);
    EXPECT_EQ((*connected)["protocolVersion"], 1);

    json::Json schedule = {{"id", "s"},
                           {"timing_revision", 1},
                           {"enabled", true},
                           {"timing", {{"kind", "daily"}, {"time", "09:00"}, {"timezone", "UTC"}}},
                           {"missed_run_policy", "catch_up"}};
    // Replacing schedules replies null; an unknown connection id is refused as expired.
    EXPECT_EQ(text(run("schedule_replace", {{"connectionId", connection}, {"schedules", {schedule}}})), "null");
    EXPECT_EQ(text(run("schedule_replace", {{"connectionId", "stale"}, {"schedules", json::Json::array()}})),
              "schedule connection expired; reconnect");
    EXPECT_EQ(sink->taken(), std::vector<std::string>{});  // nothing pending yet

    // Runs the schedule at once; the run id carries the schedule id and the clock's instant, 12:00
    // UTC.
    auto manual = run("schedule_run_now", {{"connectionId", connection}, {"scheduleId", "s"}});
    ASSERT_TRUE(manual) << manual.error().message;
    const std::string run_id = (*manual)["runId"];
    EXPECT_EQ(run_id, "1:s:1:2026-01-01T12:00:00+00:00");
    // The record's own field order, as the page receives it.
    EXPECT_EQ(text(manual), R"({"runId":"1:s:1:2026-01-01T12:00:00+00:00","scheduleId":"s","timingRevision":1,)"
                            R"("scheduledFor":"2026-01-01T12:00:00Z","manual":true,"late":false,"status":"pending",)"
                            R"("updatedAt":"2026-01-01T12:00:00Z"})");
    // The pending run is announced only to the main window's label, naming the connection it
    // belongs to.
    EXPECT_EQ(sink->taken(),
              std::vector<std::string>{"ovra-window schedules:work_available {\"connectionId\":\"" + connection + "\"}"});
    auto pending = run("schedule_pending", {{"connectionId", connection}});
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0]["runId"], run_id);
    EXPECT_EQ((*pending)[0].dump(), manual->dump()) << "the same record, in the same order";

    json::Json limits{{"runId", run_id}, {"connectorIds", {"c"}}, {"autoApprove", true}, {"userId", "acct-a"}};
    // Execution limits are refused while the run is pending, and pending cannot go straight to
    // running; accepting it first is allowed.
    EXPECT_EQ(text(run("register_schedule_execution_context", limits)), "schedule run is not accepted or running");
    EXPECT_EQ(text(run("schedule_report_status", {{"connectionId", connection}, {"runId", run_id}, {"status", "running"}})),
              "invalid run transition from Pending to Running");
    EXPECT_EQ(text(run("schedule_report_status", {{"connectionId", connection}, {"runId", run_id}, {"status", "accepted"}})),
              "null");
    // An accepted run is counted among the unsettled ones.
    EXPECT_EQ(run("schedule_unsettled", {{"connectionId", connection}})->size(), 1u);

    json::Json read_only_stray = limits;
    read_only_stray["readOnlyConnectorIds"] = {"d"};
    // A read-only connector must also appear in connectorIds, so "d" alone is refused.
    EXPECT_EQ(text(run("register_schedule_execution_context", read_only_stray)),
              "read-only connectors must be attached to this scheduled task");
    // Registering the same limits twice gives the same answer both times; changing autoApprove
    // afterwards is refused.
    EXPECT_EQ(text(run("register_schedule_execution_context", limits)),
              R"({"connectionId":")" + connection + R"(","runId":")" + run_id + R"("})");
    EXPECT_EQ(text(run("register_schedule_execution_context", limits)),
              R"({"connectionId":")" + connection + R"(","runId":")" + run_id + R"("})");
    json::Json other = limits;
    other["autoApprove"] = false;
    EXPECT_EQ(text(run("register_schedule_execution_context", other)),
              "schedule execution permissions already registered");

    json::Json context{{"connectionId", connection}, {"runId", run_id}};
    // Tool calls carry the schedule context, and only connectors named in the registered limits
    // may run.
    auto tool_call = [&](std::string connector) {
        return text(run("invoke_tool",
                        {{"connectorId", connector}, {"toolName", "t"}, {"input", nullptr}, {"scheduleContext", context}}));
    };
    EXPECT_EQ(tool_call("c"), R"({"ok":"t"})");
    EXPECT_EQ(tool_call("d"), "connector is not attached to this scheduled task");

    EXPECT_EQ(text(run("schedule_report_status",
                       {{"connectionId", connection}, {"runId", run_id}, {"status", "succeeded"}})),
              "null");
    // After the run succeeds its context no longer admits tool calls, and the refusal stays the
    // same on repeat.
    EXPECT_EQ(tool_call("c"), "schedule run is not accepted or running");
    EXPECT_EQ(tool_call("c"), "schedule run is not accepted or running");

    // A step under way when the account changes is answered as stale; the old connection is
    // gone afterwards.
    clock->arm();
    // The clock was armed above, so the spawned run_now blocks in its time reading until released.
    core::OrderedCommandResult during;
    auto task =
        runtime::spawn(run_into(app::find_command("schedule_run_now")->run_ordered_task, call("schedule_run_now"),
                                {{"connectionId", connection}, {"scheduleId", "s"}}, &during));
    ASSERT_TRUE(clock->wait_entered());
    // The account changes while that step is held inside its clock reading.
    active->set_active_account_if_changed("acct-b");
    clock->release();
    runtime::block_on(task.join());
    // The step finishes after the change and is answered as stale; the old connection is expired
    // afterwards.
    EXPECT_EQ(text(during), "schedule context changed; reconnect");
    EXPECT_EQ(text(run("schedule_pending", {{"connectionId", connection}})), "schedule connection expired; reconnect");

    // The first account's file holds what happened.
    auto stored = load_schedule_store("acct-a");
    // The first account's stored file still records the run as succeeded.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->snapshot.runs.at(run_id).status, RunStatus::succeeded);

    coordinator->stop();
    // After stop, commands are refused with "scheduler is stopped" rather than touching the store.
    EXPECT_EQ(text(run("schedule_pending", {{"connectionId", connection}})), "scheduler is stopped");
    EXPECT_EQ(text(run("register_schedule_execution_context", limits)), "scheduler is stopped");
}

TEST_F(SchedulerThroughCommands, ConnectAnnouncesWorkWaitingFromAnEarlierRun) {
    active->set_active_account_if_changed("acct-a");
    auto first = run("schedule_connect", {{"accountId", "acct-a"}, {"protocolVersion", 1}});
    ASSERT_TRUE(first);
    // The one-time run at 12:00:30 is not yet due while the clock reads 12:00.
    json::Json once = {{"id", "o"},
                       {"timing_revision", 1},
                       {"enabled", true},
                       {"timing", {{"kind", "once"}, {"at", "2026-01-01T12:00:30Z"}}},
                       {"missed_run_policy", "run_once"}};
    ASSERT_EQ(text(run("schedule_replace", {{"connectionId", (*first)["connectionId"]}, {"schedules", {once}}})), "null");
    // Discards whatever the first replacement emitted.
    sink->taken();

    // Its instant passes; the next replacement queues it and tells the page.
    {
        // The clock's mutex guards now, so the reading is moved under it.
        std::lock_guard lock(clock->mutex);
        clock->now = parse_timestamp("2026-01-01T12:05:00Z").value();
    }
    const std::string first_id = (*first)["connectionId"];
    // Once its instant has passed, replacing again queues the run and announces it on the first
    // connection.
    ASSERT_EQ(text(run("schedule_replace", {{"connectionId", first_id}, {"schedules", {once}}})), "null");
    EXPECT_EQ(sink->taken(),
              std::vector<std::string>{"ovra-window schedules:work_available {\"connectionId\":\"" + first_id + "\"}"});

    // A page that connects again hears of the waiting run under its new connection.
    auto second = run("schedule_connect", {{"accountId", "acct-a"}, {"protocolVersion", 1}});
    ASSERT_TRUE(second);
    const std::string second_id = (*second)["connectionId"];
    EXPECT_NE(second_id, first_id);
    // A new connection with a different id hears of the waiting run under its own id.
    EXPECT_EQ(sink->taken(),
              std::vector<std::string>{"ovra-window schedules:work_available {\"connectionId\":\"" + second_id + "\"}"});
    auto pending = run("schedule_pending", {{"connectionId", second_id}});
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    // The run is marked late and keeps its original scheduled instant.
    EXPECT_EQ((*pending)[0]["late"], true);
    EXPECT_EQ((*pending)[0]["scheduledFor"], "2026-01-01T12:00:30Z");
}

// With the sink deaf, run_now still succeeds and the failed announcement is logged as a warning
// under the coordinator's log target.
TEST_F(SchedulerThroughCommands, WorkNobodyHeardOfIsLogged) {
    tools::connectors::mcp::testing::LogCapture log("ovra_lib::schedules::coordinator");
    active->set_active_account_if_changed("acct-a");
    auto connected = run("schedule_connect", {{"accountId", "acct-a"}, {"protocolVersion", 1}});
    ASSERT_TRUE(connected);
    json::Json schedule = {{"id", "s"},
                           {"timing_revision", 1},
                           {"enabled", true},
                           {"timing", {{"kind", "daily"}, {"time", "09:00"}, {"timezone", "UTC"}}},
                           {"missed_run_policy", "catch_up"}};
    const std::string connection = (*connected)["connectionId"];
    ASSERT_EQ(text(run("schedule_replace", {{"connectionId", connection}, {"schedules", {schedule}}})), "null");
    {
        std::lock_guard lock(sink->mutex);
        sink->deaf = true;
    }
    ASSERT_TRUE(run("schedule_run_now", {{"connectionId", connection}, {"scheduleId", "s"}}));
    EXPECT_NE(log.text().find("warning could not notify web of scheduled work: no web view listens"), std::string::npos)
        << log.text();
}

}  // namespace
}  // namespace ovra::schedules
