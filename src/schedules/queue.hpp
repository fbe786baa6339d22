#pragma once

// What the scheduler does to a store: queue the occurrences that came due, replace the page's
// schedule set, list runs, queue a manual run and record a run's progress. Each operation
// works on a copy and commits once; a failure leaves the store and its file as they were.

#include "schedules/store.hpp"

#include <vector>

namespace ovra::schedules {

inline constexpr std::int64_t kCatchUpWindowSeconds = 604800;
inline constexpr std::int64_t kLateAfterSeconds = 60;

// Queues the due occurrences of every enabled schedule and moves every checked_through to now.
// Answers the runs it queued, by scheduled_for then run id.
Result<std::vector<QueuedRun>> reconcile_schedules(ScheduleStore& store, UtcTime now);

// The page's complete list becomes the stored set; pending runs that no longer fit their
// schedule become skipped.
Result<void> replace_schedules(ScheduleStore& store, const std::vector<Schedule>& incoming, UtcTime now);

// Runs by scheduled_for, then run id: the pending ones, and the accepted or running ones.
std::vector<QueuedRun> pending_runs(const ScheduleStore& store);
std::vector<QueuedRun> unsettled_runs(const ScheduleStore& store);

// A manual run of an enabled schedule, due now; the same request at the same instant answers
// the run already queued.
Result<QueuedRun> run_now(ScheduleStore& store, const std::string& schedule_id, UtcTime now);

// Moves a run to a new status when the move is allowed; reporting the same status again
// changes nothing.
Result<void> report_run_status(ScheduleStore& store, const std::string& run_id, RunStatus status, UtcTime now);

bool is_transition_allowed(RunStatus from, RunStatus to);

}  // namespace ovra::schedules
