/*
 * Runs schedule work on one background worker that owns all scheduler state and serves bridge
 * requests one at a time. submit_schedule_request puts each request into a bounded channel,
 * together with the account active when it was sent and a one-shot reply sender, and then wakes
 * the worker through SchedulerSignals. run_scheduler_worker sleeps until a request, an account
 * change or its deadline arrives. It then moves the whole SchedulerState into
 * handle_schedule_request on a blocking thread and takes the updated state back from the
 * StepOutcome. A step without a request reconciles the active account's store to queue due runs,
 * and every successful step sets the next wakeup.
 */
#include "schedules/coordinator.hpp"

#include "common/log.hpp"
#include "common/random.hpp"
#include "schedules/cadence.hpp"
#include "schedules/queue.hpp"
#include "shell/event_sink.hpp"
#include "shell/state_registry.hpp"

#include <algorithm>

namespace ovra::schedules {
namespace {

using SteadyClock = std::chrono::steady_clock;

auto worker_log() {
    return log::get("ovra_lib::schedules::coordinator");
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Runs in these two states are the only ones that may register or use tool permissions.
bool is_unsettled(RunStatus status) {
    return status == RunStatus::accepted || status == RunStatus::running;
}

Rejected rejected(std::string text) {
    return Rejected{std::move(text)};
}

// Every read-only connector must also appear in the connector list, a connection must exist, and
// the run must be accepted or running. Registering identical permissions again succeeds, but
// different permissions for an already registered run are refused.
CoordinatorReply register_context(SchedulerState& state, const std::string& account, RegisterExecutionContext request) {
    for (const auto& id : request.read_only_connector_ids)
        if (!contains(request.connector_ids, id))
            return rejected("read-only connectors must be attached to this scheduled task");
    // handle_request takes this request before its connection id check, so here only the presence
    // of some connection is tested.
    if (!state.connection) return rejected("schedule connection expired; reconnect");
    auto store = store_for_account(state, account);
    if (!store) return rejected(store.error().message);
    auto run = (*store)->snapshot.runs.find(request.run_id);
    if (run == (*store)->snapshot.runs.end() || !is_unsettled(run->second.status))
        return rejected("schedule run is not accepted or running");
    ScheduleExecutionContext context{std::move(request.connector_ids), std::move(request.read_only_connector_ids),
                                     request.auto_approve};
    auto existing = state.contexts.find(request.run_id);
    if (existing != state.contexts.end() && !(existing->second == context))
        return rejected("schedule execution permissions already registered");
    state.contexts.insert_or_assign(request.run_id, std::move(context));
    return ExecutionRegistered{ScheduleToolContext{state.connection->connection_id, request.run_id}};
}

CoordinatorReply authorize(SchedulerState& state, const std::string& account, const AuthorizeToolCall& request) {
    auto store = store_for_account(state, account);
    if (!store) return rejected(store.error().message);
    auto run = (*store)->snapshot.runs.find(request.run_id);
    // A run that has settled or vanished also loses its registered permissions here.
    if (run == (*store)->snapshot.runs.end() || !is_unsettled(run->second.status)) {
        state.contexts.erase(request.run_id);
        return rejected("schedule run is not accepted or running");
    }
    auto context = state.contexts.find(request.run_id);
    if (context == state.contexts.end()) return rejected("schedule execution permissions are not registered");
    if (!contains(context->second.connector_ids, request.connector_id))
        return rejected("connector is not attached to this scheduled task");
    // The limits carry the whole attached list and the auto-approve flag, plus whether this
    // particular connector is read-only.
    return ToolCallAuthorized{ScheduleToolLimits{context->second.connector_ids, context->second.auto_approve,
                                                 contains(context->second.read_only_connector_ids,
                                                          request.connector_id)}};
}

// A request on the current connection, after the connection check.
CoordinatorReply handle_connected(SchedulerState& state, const std::string& account, CoordinatorRequest& request,
                                  UtcTime now) {
    if (auto* authorize_call = std::get_if<AuthorizeToolCall>(&request)) return authorize(state, account, *authorize_call);
    auto loaded = store_for_account(state, account);
    if (!loaded) return rejected(loaded.error().message);
    ScheduleStore& store = **loaded;
    if (auto* replace = std::get_if<Replace>(&request)) {
        // Reconciling right after the replacement queues schedules that are already due in the
        // same step.
        if (auto replaced = replace_schedules(store, replace->schedules, now); !replaced)
            return rejected(replaced.error().message);
        if (auto queued = reconcile_schedules(store, now); !queued) return rejected(queued.error().message);
        return Done{};
    }
    if (auto* run = std::get_if<RunNow>(&request)) {
        auto queued = run_now(store, run->schedule_id, now);
        if (!queued) return rejected(queued.error().message);
        return Run{std::move(*queued)};
    }
    if (std::holds_alternative<PendingRuns>(request)) return Runs{pending_runs(store)};
    if (std::holds_alternative<UnsettledRuns>(request)) return Runs{unsettled_runs(store)};
    // Any alternative not handled above is read as ReportStatus; handle_request has already taken
    // Connect and RegisterExecutionContext.
    auto& report = std::get<ReportStatus>(request);
    if (auto reported = report_run_status(store, report.run_id, report.status, now); !reported)
        return rejected(reported.error().message);
    // Once a run settles, its permissions are dropped, so later tool calls for it are refused.
    if (!is_unsettled(report.status)) state.contexts.erase(report.run_id);
    return Done{};
}

// Yields the connection_id member of whichever alternative has one, chosen at compile time by the
// requires test. Alternatives without that member give null.
const std::string* connection_of(const CoordinatorRequest& request) {
    return std::visit(
        [](const auto& r) -> const std::string* {
            if constexpr (requires { r.connection_id; }) return &r.connection_id;
            else return nullptr;
        },
        request);
}

CoordinatorReply handle_request(SchedulerState& state, const std::string& account, CoordinatorRequest& request) {
    const UtcTime now = state.clock();
    if (auto* registration = std::get_if<RegisterExecutionContext>(&request))
        return register_context(state, account, std::move(*registration));
    if (auto* connect = std::get_if<Connect>(&request)) {
        // The version and the account are checked, and the store is loaded to prove it is
        // readable, before anything changes.
        if (connect->protocol_version != kProtocolVersion) return rejected("unsupported schedule bridge protocol");
        if (connect->account_id != account) return rejected("schedule account does not match the active account");
        if (auto store = store_for_account(state, account); !store) return rejected(store.error().message);
        std::string id = random::uuid_v4();
        // A new connection clears every registered permission and makes any older connection id
        // fail with the reconnect message.
        state.contexts.clear();
        state.connection = ScheduleConnection{id, kProtocolVersion};
        return Connected{std::move(id), kProtocolVersion};
    }
    const std::string* connection = connection_of(request);
    // A request that carries no connection id is treated the same as one with a stale id.
    if (!state.connection || !connection || *connection != state.connection->connection_id)
        return rejected("schedule connection expired; reconnect");
    return handle_connected(state, account, request, now);
}

runtime::Task<void> forward_account_changes(account::ActiveAccount::Receiver receiver, std::weak_ptr<SchedulerSignals> weak);

}  // namespace

void ScheduleCoordinator::stop() {
    {
        std::unique_lock lock(m_signals->stop_mutex);
        m_signals->stopped = true;
    }
    m_signals->wake.notify_all();
}

runtime::Task<CoordinatorReply> submit_schedule_request(std::shared_ptr<ScheduleCoordinator> coordinator,
                                                        CoordinatorRequest request) {
    if (coordinator->signals().is_stopped()) co_return rejected("scheduler is stopped");
    auto [reply_tx, reply_rx] = runtime::OneShot<CoordinatorReply>::channel();
    // Named before co_await: g++ 12 destroys braced temporaries in a co_await expression twice.
    CoordinatorEnvelope envelope{coordinator->current_account(), std::move(request), std::move(reply_tx)};
    bool sent = co_await coordinator->sender().send(std::move(envelope));
    // False means the channel can no longer deliver to the worker.
    if (!sent) co_return rejected("scheduler is stopped");
    // Lets a worker waiting on wake pick up the message without waiting for its deadline.
    coordinator->signals().wake.notify_all();
    auto reply = co_await reply_rx.recv();
    // An empty receive means the reply sender was dropped without sending anything.
    if (!reply) co_return rejected("scheduler stopped before replying");
    co_return std::move(*reply);
}

Result<ScheduleStore*> store_for_account(SchedulerState& state, const std::string& account) {
    // The cached store is reused only for the same account, and any other account reloads. The
    // cache is cleared before loading so that a failed load leaves no store from another account.
    // The returned pointer is valid until the store is next reset.
    if (state.cached_account == account && state.store) return &*state.store;
    state.cached_account.reset();
    state.store.reset();
    auto loaded = state.loader(account);
    if (!loaded) return std::unexpected(loaded.error());
    state.cached_account = account;
    state.store = std::move(*loaded);
    return &*state.store;
}

void forget_account_state(SchedulerState& state, const std::optional<std::string>& active) {
    // Equal optionals, including two empty ones, keep everything. Any switch drops the store, the
    // connection and all registered permissions.
    if (state.cached_account == active) return;
    state.cached_account.reset();
    state.store.reset();
    state.connection.reset();
    state.contexts.clear();
}

// Gives the steady-clock time for the worker's next timed check, never later than max_sleep from
// now.
SteadyClock::time_point next_scheduler_wakeup(const SchedulerState& state, std::chrono::milliseconds max_sleep) {
    const auto start = SteadyClock::now();
    if (!state.store) return start + max_sleep;
    std::optional<UtcTime> earliest;
    for (const auto& [id, entry] : state.store->snapshot.schedules) {
        auto cadence = cadence_of(entry.schedule);
        // A cadence that cannot be built, even for a disabled schedule, makes the whole
        // calculation fall back to max_sleep so it is tried again.
        if (!cadence) {
            worker_log()->warn("could not calculate scheduler wakeup; will retry: {}", cadence.error().message);
            return start + max_sleep;
        }
        if (!entry.schedule.enabled) continue;
        std::optional<UtcTime> candidate;
        if (auto* at = std::get_if<UtcTime>(&*cadence)) {
            // A once timing counts only while its instant lies after checked_through.
            if (*at > entry.checked_through) candidate = *at;
        } else {
            // The search excludes checked_through, so an occurrence exactly at that instant is not
            // counted again.
            auto next = next_occurrence(std::get<RecurringCadence>(*cadence), entry.checked_through, false);
            if (!next) {
                worker_log()->warn("could not calculate scheduler wakeup; will retry: {}", next.error().message);
                return start + max_sleep;
            }
            candidate = *next;
        }
        if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
    }
    if (!earliest) return start + max_sleep;
    const UtcTime now = state.clock();
    // Both sides stay far from overflow: the wait is capped at max_sleep anyway.
    const std::int64_t seconds = std::clamp<std::int64_t>(earliest->seconds - now.seconds, -1, 1'000'000);
    auto wait = std::chrono::seconds(seconds) + std::chrono::nanoseconds(std::int64_t(earliest->nanos) - now.nanos);
    if (wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
    if (wait > max_sleep) wait = max_sleep;
    return start + std::chrono::duration_cast<SteadyClock::duration>(wait);
}

StepOutcome handle_schedule_request(SchedulerState state, std::optional<std::optional<std::string>> submitted,
                                    std::optional<CoordinatorRequest> request, std::chrono::milliseconds max_sleep,
                                    SteadyClock::time_point deadline, std::optional<std::string> current) {
    // Drops cached state built for an account other than the current one.
    forget_account_state(state, current);
    CoordinatorReply reply;
    bool announce = false;
    // submitted holds the account seen when the request was sent. A request sent under another
    // account is refused rather than applied to the new one.
    if (request && submitted && *submitted != current) {
        reply = rejected("schedule context changed; reconnect");
    } else if (!request) {
        // Without a request this is a timed check. With nobody signed in, it clears all state and
        // reports zero runs queued.
        if (!current) {
            state.cached_account.reset();
            state.store.reset();
            state.connection.reset();
            state.contexts.clear();
            reply = Queued{0};
        } else if (auto store = store_for_account(state, *current); !store) {
            reply = rejected(store.error().message);
        } else if (auto queued = reconcile_schedules(**store, state.clock()); !queued) {
            reply = rejected(queued.error().message);
        } else {
            reply = Queued{queued->size()};
            // A timed check asks for a web notification only when it queued at least one run.
            announce = !queued->empty();
        }
    } else if (!current) {
        reply = rejected("no account is signed in");
    } else {
        reply = handle_request(state, *current, *request);
        // Connect, Replace and RunNow can leave pending runs that the page should pick up.
        announce = std::holds_alternative<Connect>(*request) || std::holds_alternative<Replace>(*request) ||
                   std::holds_alternative<RunNow>(*request);
    }

    StepOutcome out{std::move(state), current, std::nullopt, std::move(reply), deadline};
    const bool refused = std::holds_alternative<Rejected>(out.reply);
    // A failed timed check retries after max_sleep, and a refused request keeps the previous
    // deadline. Any success recomputes the deadline from the store.
    if (refused && !request) out.deadline = SteadyClock::now() + max_sleep;
    else if (!refused) out.deadline = next_scheduler_wakeup(out.state, max_sleep);
    // The event goes out only when there is a live connection and a nonempty pending list, and it
    // names that connection.
    if (!refused && announce && out.state.connection && out.state.store && !pending_runs(*out.state.store).empty())
        out.notify = out.state.connection->connection_id;
    return out;
}

namespace {

// Holds the signals weakly so this task does not keep them alive, and stops once they are gone.
// When changed yields false, the worker learns of it through account_closed.
runtime::Task<void> forward_account_changes(account::ActiveAccount::Receiver receiver, std::weak_ptr<SchedulerSignals> weak) {
    while (co_await receiver.changed()) {
        auto signals = weak.lock();
        if (!signals) co_return;
        signals->account_changes.fetch_add(1);
        signals->wake.notify_all();
    }
    if (auto signals = weak.lock()) {
        signals->account_closed = true;
        signals->wake.notify_all();
    }
}

struct WorkerParts {
    std::shared_ptr<SchedulerSignals> signals;
    account::ActiveAccount::Receiver account;
    std::shared_ptr<shell::EventSink> events;
    std::chrono::milliseconds max_sleep;
};

runtime::Task<StepOutcome> run_step(SchedulerState state, std::optional<std::optional<std::string>> submitted,
                           std::optional<CoordinatorRequest> request, std::chrono::milliseconds max_sleep,
                           SteadyClock::time_point deadline, std::optional<std::string> current) {
    // The lambda owns every argument. The state moved in comes back only inside the StepOutcome.
    auto job = [state = std::move(state), submitted = std::move(submitted), request = std::move(request), max_sleep,
                deadline, current = std::move(current)]() mutable {
        return handle_schedule_request(std::move(state), std::move(submitted), std::move(request), max_sleep, deadline,
                                       std::move(current));
    };
    co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<void> run_scheduler_worker(WorkerParts parts, runtime::Channel<CoordinatorEnvelope>::Receiver requests,
                                SchedulerState state) {
    auto& signals = *parts.signals;
    auto deadline = SteadyClock::now();
    std::uint64_t seen_changes = signals.account_changes.load();
    for (;;) {
        // Stop first, then a change of account, the deadline, and requests last.
        const auto generation = signals.wake.generation();
        if (signals.is_stopped() || signals.account_closed.load()) co_return;
        std::optional<CoordinatorEnvelope> message;
        // An account change or a passed deadline skips the queue and runs a timed check with no
        // message.
        if (signals.account_changes.load() == seen_changes && SteadyClock::now() < deadline) {
            message = requests.try_recv();
            if (!message) {
                auto wait = signals.wake.wait_past(generation);
                // The wait ends on a wake or at the deadline, and either way the loop rechecks
                // from the top.
                co_await runtime::with_timeout(deadline - SteadyClock::now(), std::move(wait));
                continue;
            }
            // Such a request is dropped without a step.
            if (message->reply.is_closed()) continue;  // the requester gave up waiting
        }
        if (signals.is_stopped()) co_return;
        // Recorded before the step, so a change that arrives during the step is seen on the next
        // pass.
        seen_changes = signals.account_changes.load();

        std::optional<std::optional<std::string>> submitted;
        std::optional<CoordinatorRequest> request;
        if (message) {
            submitted = message->account;
            request = std::move(message->request);
        }
        std::optional<StepOutcome> outcome;
        // Any exception from the step is logged and ends the worker; the state moved into the step
        // goes with it.
        try {
            auto step = run_step(std::move(state), std::move(submitted), std::move(request), parts.max_sleep, deadline,
                                 parts.account.borrow());
            outcome.emplace(co_await std::move(step));
        } catch (const std::exception& e) {
            worker_log()->error("scheduler worker stopped unexpectedly: {}", e.what());
            co_return;
        }
        state = std::move(outcome->state);
        // If the account switched while the step ran, only the state is kept. The requester is
        // told to reconnect, and a deadline of now forces an immediate check for the new account.
        if (signals.is_stopped() || parts.account.borrow() != outcome->account) {
            deadline = SteadyClock::now();
            if (message) message->reply.send(rejected("schedule context changed; reconnect"));
            continue;
        }
        deadline = outcome->deadline;
        if (outcome->notify && parts.events) {
            // Sent only to the main window's webview, naming the connection that has pending runs.
            auto sent = parts.events->emit_to("ovra-window", kWorkAvailableEvent,
                                              json::Json{{"connectionId", *outcome->notify}});
            if (!sent) worker_log()->warn("could not notify web of scheduled work: {}", sent.error().message);
        }
        // A request always gets its reply. Timed checks only log, and stay silent when they queued
        // nothing and nothing failed.
        if (message) {
            message->reply.send(std::move(outcome->reply));
        } else if (auto* queued = std::get_if<Queued>(&outcome->reply); queued && queued->count > 0) {
            worker_log()->info("scheduler queued {} run(s)", queued->count);
        } else if (auto* refused = std::get_if<Rejected>(&outcome->reply)) {
            worker_log()->warn("scheduler check failed; will retry: {}", refused->text);
        }
    }
}

}  // namespace

std::shared_ptr<ScheduleCoordinator> start_scheduler(std::shared_ptr<account::ActiveAccount> active,
                                                     std::shared_ptr<shell::EventSink> events,
                                                     SchedulerOptions options) {
    auto signals = std::make_shared<SchedulerSignals>();
    // The channel is bounded at kRequestCapacity waiting requests.
    auto [sender, receiver] = runtime::Channel<CoordinatorEnvelope>::bounded(kRequestCapacity);
    // The coordinator, the forwarder and the worker each hold their own subscription to the active
    // account.
    auto coordinator = std::make_shared<ScheduleCoordinator>(signals, std::move(sender), active->subscribe());
    SchedulerState state;
    // Unset options fall back to load_schedule_store and utc_now.
    state.loader = options.loader ? std::move(options.loader)
                                  : StoreLoader([](const std::string& account) { return load_schedule_store(account); });
    state.clock = options.clock ? std::move(options.clock) : UtcClock(utc_now);
    runtime::spawn(forward_account_changes(active->subscribe(), signals));
    runtime::spawn(run_scheduler_worker(WorkerParts{signals, active->subscribe(), std::move(events), options.max_sleep},
                                        std::move(receiver), std::move(state)));
    return coordinator;
}

// Reuses the registry's ActiveAccount or registers a new one. It then registers the coordinator,
// so bridge commands can find it through the registry. The event sink may be absent, in which case
// the worker emits no events.
std::shared_ptr<ScheduleCoordinator> start_scheduler(shell::StateRegistry& states, SchedulerOptions options) {
    auto active = states.try_get<account::ActiveAccount>();
    if (!active) {
        active = std::make_shared<account::ActiveAccount>();
        states.manage(active);
    }
    auto coordinator = start_scheduler(active, states.try_get<shell::EventSink>(), std::move(options));
    states.manage(coordinator);
    return coordinator;
}

}  // namespace ovra::schedules
