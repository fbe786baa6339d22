#pragma once

// The scheduler worker and the state through which everything else reaches it. One worker per
// process owns the active account's schedule store, the page's connection and the tool limits
// of running scheduled runs; commands and the tool system send it requests over a bounded
// channel and wait for one reply each.

#include "account/active_account.hpp"
#include "common/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "schedules/store.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ovra::shell {
class EventSink;
class StateRegistry;
}  // namespace ovra::shell

namespace ovra::schedules {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kRequestCapacity = 64;
inline constexpr std::string_view kWorkAvailableEvent = "schedules:work_available";

// Identifies a scheduled run within the page's current scheduler connection; the page passes
// it back with every tool call of that run.
struct ScheduleToolContext {
    std::string connection_id;
    std::string run_id;
    bool operator==(const ScheduleToolContext&) const = default;
};

// What one scheduled run may do with one connector.
struct ScheduleToolLimits {
    std::vector<std::string> connector_ids;
    bool auto_approve = false;
    bool read_only = false;
    bool operator==(const ScheduleToolLimits&) const = default;
};

// The tool limits of one running scheduled run; kept in memory only.
struct ScheduleExecutionContext {
    std::vector<std::string> connector_ids;
    std::vector<std::string> read_only_connector_ids;
    bool auto_approve = false;
    bool operator==(const ScheduleExecutionContext&) const = default;
};

struct Connect {
    std::string account_id;
    std::uint32_t protocol_version = kProtocolVersion;
};
struct Replace {
    std::string connection_id;
    std::vector<Schedule> schedules;
};
struct RunNow {
    std::string connection_id;
    std::string schedule_id;
};
struct PendingRuns {
    std::string connection_id;
};
struct UnsettledRuns {
    std::string connection_id;
};
struct ReportStatus {
    std::string connection_id;
    std::string run_id;
    RunStatus status = RunStatus::pending;
};
struct RegisterExecutionContext {
    std::string run_id;
    std::vector<std::string> connector_ids;
    std::vector<std::string> read_only_connector_ids;
    bool auto_approve = false;
};
struct AuthorizeToolCall {
    std::string connection_id;
    std::string run_id;
    std::string connector_id;
};
using CoordinatorRequest = std::variant<Connect, Replace, RunNow, PendingRuns, UnsettledRuns, ReportStatus,
                                        RegisterExecutionContext, AuthorizeToolCall>;

struct Connected {
    std::string connection_id;
    std::uint32_t protocol_version = kProtocolVersion;
};
struct Done {};
struct Run {
    QueuedRun run;
};
struct Runs {
    std::vector<QueuedRun> runs;
};
struct ExecutionRegistered {
    ScheduleToolContext context;
};
struct ToolCallAuthorized {
    ScheduleToolLimits limits;
};
struct Queued {
    std::uint64_t count = 0;
};
struct Rejected {
    std::string text;
};
using CoordinatorReply =
    std::variant<Connected, Done, Run, Runs, ExecutionRegistered, ToolCallAuthorized, Queued, Rejected>;

// The reply a request expects: a refusal becomes its text, any other kind of reply
// "unexpected scheduler response".
template <class T>
Result<T> expect_reply(CoordinatorReply reply) {
    if (auto* rejected = std::get_if<Rejected>(&reply)) return fail(std::move(rejected->text));
    if (auto* wanted = std::get_if<T>(&reply)) return std::move(*wanted);
    return fail("unexpected scheduler response");
}

struct CoordinatorEnvelope {
    std::optional<std::string> account;  // active when the request was sent
    CoordinatorRequest request;
    runtime::OneShot<CoordinatorReply>::Sender reply;
};

// What the worker and the coordinator share: the stop flag and the one wake-up the worker
// waits on (a request, a stop or a change of account).
struct SchedulerSignals {
    std::shared_mutex stop_mutex;
    bool stopped = false;
    std::atomic<std::uint64_t> account_changes{0};
    std::atomic<bool> account_closed{false};
    runtime::Notify wake;

    bool is_stopped() {
        std::shared_lock lock(stop_mutex);
        return stopped;
    }
};

// Application state: the sending ends of the worker's channels.
class ScheduleCoordinator {
public:
    ScheduleCoordinator(std::shared_ptr<SchedulerSignals> signals,
                        runtime::Channel<CoordinatorEnvelope>::Sender sender, account::ActiveAccount::Receiver account)
        : m_signals(std::move(signals)), m_sender(std::move(sender)), m_account(std::move(account)) {}
    // The worker goes with its coordinator.
    ~ScheduleCoordinator() { stop(); }

    // Tells the worker to stop; does not wait for it. Any thread.
    void stop();

    SchedulerSignals& signals() { return *m_signals; }
    runtime::Channel<CoordinatorEnvelope>::Sender& sender() { return m_sender; }
    std::optional<std::string> current_account() const { return m_account.borrow(); }

private:
    std::shared_ptr<SchedulerSignals> m_signals;
    runtime::Channel<CoordinatorEnvelope>::Sender m_sender;
    account::ActiveAccount::Receiver m_account;
};

// Sends one request and waits for its reply; never fails other than with Rejected ("scheduler
// is stopped", "scheduler stopped before replying" and the worker's own refusals).
runtime::Task<CoordinatorReply> submit_schedule_request(std::shared_ptr<ScheduleCoordinator> coordinator,
                                                        CoordinatorRequest request);

struct ScheduleConnection {
    std::string connection_id;
    std::uint32_t protocol_version = kProtocolVersion;
};

using StoreLoader = std::function<Result<ScheduleStore>(const std::string& account_id)>;
using UtcClock = std::function<UtcTime()>;

// Owned by the worker and moved into each blocking step.
struct SchedulerState {
    StoreLoader loader;
    UtcClock clock;
    std::optional<std::string> cached_account;
    std::optional<ScheduleStore> store;
    std::optional<ScheduleConnection> connection;
    std::unordered_map<std::string, ScheduleExecutionContext> contexts;
};

// The account's store, loaded on first use and cached until the account changes.
Result<ScheduleStore*> store_for_account(SchedulerState& state, const std::string& account);
// Drops the store, the connection and every execution context when the account differs from
// the cached one.
void forget_account_state(SchedulerState& state, const std::optional<std::string>& active);

struct SchedulerOptions {
    std::chrono::milliseconds max_sleep{30'000};  // also the retry delay after a failed check
    StoreLoader loader;  // empty: load_schedule_store
    UtcClock clock;      // empty: the system clock
};

struct StepOutcome {
    SchedulerState state;
    std::optional<std::string> account;  // the account the step worked for
    std::optional<std::string> notify;   // a connection to tell of pending work
    CoordinatorReply reply;
    std::chrono::steady_clock::time_point deadline;
};

// One blocking step: a scheduled check (no request) or one request. `submitted` is the account
// at submission (absent for a check).
StepOutcome handle_schedule_request(SchedulerState state, std::optional<std::optional<std::string>> submitted,
                                    std::optional<CoordinatorRequest> request, std::chrono::milliseconds max_sleep,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::optional<std::string> current);

// The next scheduled check: at the earliest due occurrence, at most max_sleep away.
std::chrono::steady_clock::time_point next_scheduler_wakeup(const SchedulerState& state,
                                                            std::chrono::milliseconds max_sleep);

// Creates the coordinator and starts its worker on the runtime (not joined). The worker follows
// `active` and emits its events through `events` to the main window.
std::shared_ptr<ScheduleCoordinator> start_scheduler(std::shared_ptr<account::ActiveAccount> active,
                                                     std::shared_ptr<shell::EventSink> events,
                                                     SchedulerOptions options = {});
// The setup step's form: reads both from the states and registers the coordinator there.
std::shared_ptr<ScheduleCoordinator> start_scheduler(shell::StateRegistry& states, SchedulerOptions options = {});

}  // namespace ovra::schedules
