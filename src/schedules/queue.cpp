/*
 * Carries out the store operations: reconcile turns due occurrences of enabled schedules into
 * pending runs, replace swaps in the page's schedule set while guarding timing revisions, run_now
 * adds a manual run, and report_run_status moves runs through a fixed status graph. Each changing
 * operation edits a Snapshot copy and calls commit_schedule_store once at the end. Run ids come
 * from run_id_of on an occurrence of schedule id, timing revision and instant, so an occurrence
 * already in runs is never queued twice. The listing functions filter the current snapshot and
 * sort it.
 */
#include "schedules/queue.hpp"

#include "schedules/cadence.hpp"

#include <algorithm>
#include <set>

namespace ovra::schedules {
namespace {

// With ignore_zone set, daily, weekly and monthly timings compare only their days and time fields,
// so a change in any other field still counts as equal. The index check first means std::get on b
// always finds the same alternative as a.
bool cadence_timing_equal(const Timing& a, const Timing& b, bool ignore_zone) {
    if (a.index() != b.index()) return false;
    if (!ignore_zone) return a == b;
    if (auto* x = std::get_if<DailyTiming>(&a)) return x->time == std::get<DailyTiming>(b).time;
    if (auto* x = std::get_if<WeeklyTiming>(&a))
        return x->days == std::get<WeeklyTiming>(b).days && x->time == std::get<WeeklyTiming>(b).time;
    if (auto* x = std::get_if<MonthlyTiming>(&a))
        return x->days == std::get<MonthlyTiming>(b).days && x->time == std::get<MonthlyTiming>(b).time;
    return a == b;  // a one-time timing may not change at all
}

void sort_runs(std::vector<QueuedRun>& runs) {
    // Ties on scheduled_for fall back to run_id, so the order is the same on every call.
    std::sort(runs.begin(), runs.end(), [](const QueuedRun& a, const QueuedRun& b) {
        if (a.occurrence.scheduled_for != b.occurrence.scheduled_for)
            return a.occurrence.scheduled_for < b.occurrence.scheduled_for;
        return a.run_id < b.run_id;
    });
}

std::vector<QueuedRun> runs_where(const ScheduleStore& store, std::initializer_list<RunStatus> statuses) {
    std::vector<QueuedRun> out;
    for (const auto& [id, run] : store.snapshot.runs)
        if (std::find(statuses.begin(), statuses.end(), run.status) != statuses.end()) out.push_back(run);
    sort_runs(out);
    return out;
}

// The occurrences of one schedule that this check takes, in the order found.
Result<std::vector<UtcTime>> due_occurrences(const Cadence& cadence, MissedRunPolicy policy, UtcTime checked_through,
                                             UtcTime now) {
    std::vector<UtcTime> out;
    const UtcTime lower = plus_seconds(now, -kCatchUpWindowSeconds);
    // A one-time cadence is due when it lies after checked_through and at or before now; under
    // catch_up it is also dropped once older than the one-week window, while the other policy
    // keeps it at any age.
    if (auto* at = std::get_if<UtcTime>(&cadence)) {
        bool due = checked_through < *at && *at <= now;
        if (policy == MissedRunPolicy::catch_up) due = due && *at >= lower;
        if (due) out.push_back(*at);
        return out;
    }
    const auto& recurring = std::get<RecurringCadence>(cadence);
    if (auto checked = check_zoned_range(recurring, now); !checked) return std::unexpected(checked.error());
    // catch_up queues every occurrence from max(checked_through, now minus the window) through
    // now. Example: last checked ten days ago, daily at noon, so only the last seven days' noons
    // are queued.
    if (policy == MissedRunPolicy::catch_up) {
        const UtcTime start = std::max(checked_through, lower);
        OVRA_TRY(UtcTime next, next_occurrence(recurring, start, checked_through < lower));
        while (next <= now) {
            out.push_back(next);
            OVRA_TRY(next, next_occurrence(recurring, next, false));
        }
        return out;
    }
    // The other policy collapses everything missed into one run: only the latest occurrence at or
    // before now, and only if it falls after checked_through.
    if (auto checked = check_zoned_range(recurring, checked_through); !checked) return std::unexpected(checked.error());
    OVRA_TRY(UtcTime latest, previous_occurrence(recurring, now));
    if (latest > checked_through) out.push_back(latest);
    return out;
}

}  // namespace

Result<std::vector<QueuedRun>> reconcile_schedules(ScheduleStore& store, UtcTime now) {
    Snapshot next = store.snapshot;
    std::vector<QueuedRun> queued;
    for (auto& [id, entry] : next.schedules) {
        OVRA_TRY(Cadence cadence, cadence_of(entry.schedule));
        const UtcTime stored = entry.checked_through;
        // checked_through advances even for disabled schedules or when nothing is due, so
        // occurrences passed while disabled are never queued later.
        const UtcTime advanced = std::max(stored, now);
        if (entry.schedule.enabled && stored < now) {
            OVRA_TRY(auto found, due_occurrences(cadence, entry.schedule.missed_run_policy, stored, now));
            for (UtcTime at : found) {
                Occurrence occurrence{entry.schedule.id, entry.schedule.timing_revision, at};
                std::string run_id = run_id_of(occurrence);
                // An occurrence that already has a run keeps that run and its status.
                if (next.runs.contains(run_id)) continue;
                // The fourth field is true when the occurrence was more than kLateAfterSeconds
                // before now: due 12:00:00 and checked 12:01:30 gives true.
                QueuedRun run{run_id, occurrence, false, plus_seconds(at, kLateAfterSeconds) < now, RunStatus::pending,
                              now};
                next.runs.emplace(run_id, run);
                queued.push_back(std::move(run));
            }
        }
        entry.checked_through = advanced;
    }
    if (auto committed = commit_schedule_store(store, std::move(next)); !committed)
        return std::unexpected(committed.error());
    sort_runs(queued);
    return queued;
}

// Schedules missing from incoming are dropped, while runs and version carry over. A schedule new
// to the store starts at now, so none of its earlier occurrences are queued.
Result<void> replace_schedules(ScheduleStore& store, const std::vector<Schedule>& incoming, UtcTime now) {
    Snapshot next;
    next.version = store.snapshot.version;
    next.runs = store.snapshot.runs;
    for (const Schedule& schedule : incoming) {
        if (auto cadence = cadence_of(schedule); !cadence) return std::unexpected(cadence.error());
        if (next.schedules.contains(schedule.id)) return fail("duplicate schedule id: " + schedule.id);
        UtcTime checked_through = now;
        auto stored = store.snapshot.schedules.find(schedule.id);
        if (stored != store.snapshot.schedules.end()) {
            const Schedule& old = stored->second.schedule;
            const bool same_revision = schedule.timing_revision == old.timing_revision;
            // The revision may never drop, and at the same revision the days and time must match.
            if (schedule.timing_revision < old.timing_revision ||
                (same_revision && !cadence_timing_equal(schedule.timing, old.timing, true)))
                return fail("timing revision must increase when cadence changes and must never decrease: " +
                            schedule.id);
            // Only a schedule unchanged in revision and timing and enabled before and after keeps
            // its checked_through; otherwise it moves to at least now, so a re-enabled or retimed
            // schedule does not backfill.
            const bool unchanged = same_revision && schedule.timing == old.timing && old.enabled && schedule.enabled;
            checked_through =
                unchanged ? stored->second.checked_through : std::max(stored->second.checked_through, now);
        }
        next.schedules.emplace(schedule.id, ScheduleEntry{schedule, checked_through});
    }
    // A pending run is skipped when its schedule is gone, disabled, at another revision, or its
    // full timing changed. Runs of a schedule absent from the old store keep their status.
    for (auto& [id, run] : next.runs) {
        if (run.status != RunStatus::pending) continue;
        auto owner = next.schedules.find(run.occurrence.schedule_id);
        bool keep = owner != next.schedules.end() && owner->second.schedule.enabled &&
                    owner->second.schedule.timing_revision == run.occurrence.timing_revision;
        if (keep) {
            auto before = store.snapshot.schedules.find(run.occurrence.schedule_id);
            if (before != store.snapshot.schedules.end())
                keep = before->second.schedule.timing == owner->second.schedule.timing;
        }
        if (!keep) {
            run.status = RunStatus::skipped;
            run.updated_at = std::max(run.updated_at, now);
        }
    }
    return commit_schedule_store(store, std::move(next));
}

std::vector<QueuedRun> pending_runs(const ScheduleStore& store) {
    return runs_where(store, {RunStatus::pending});
}

std::vector<QueuedRun> unsettled_runs(const ScheduleStore& store) {
    return runs_where(store, {RunStatus::accepted, RunStatus::running});
}

Result<QueuedRun> run_now(ScheduleStore& store, const std::string& schedule_id, UtcTime now) {
    auto entry = store.snapshot.schedules.find(schedule_id);
    if (entry == store.snapshot.schedules.end() || !entry->second.schedule.enabled)
        return fail("invalid schedule storage: schedule is missing or disabled");
    // The occurrence is placed at now, so two calls at the same instant share one run id and the
    // second returns the run already stored.
    Occurrence occurrence{schedule_id, entry->second.schedule.timing_revision, now};
    std::string run_id = run_id_of(occurrence);
    if (auto existing = store.snapshot.runs.find(run_id); existing != store.snapshot.runs.end())
        return existing->second;
    QueuedRun run{run_id, occurrence, true, false, RunStatus::pending, now};
    Snapshot next = store.snapshot;
    next.runs.emplace(run_id, run);
    if (auto committed = commit_schedule_store(store, std::move(next)); !committed)
        return std::unexpected(committed.error());
    return run;
}

bool is_transition_allowed(RunStatus from, RunStatus to) {
    using enum RunStatus;
    // pending leads to accepted or skipped, accepted to running or an end state, running to an end
    // state; every other status allows no move.
    switch (from) {
    case pending:
        return to == accepted || to == skipped;
    case accepted:
        return to == running || to == succeeded || to == failed || to == interrupted;
    case running:
        return to == succeeded || to == failed || to == interrupted;
    default:
        return false;
    }
}

Result<void> report_run_status(ScheduleStore& store, const std::string& run_id, RunStatus status, UtcTime now) {
    auto found = store.snapshot.runs.find(run_id);
    if (found == store.snapshot.runs.end()) return fail("unknown run: " + run_id);
    // Reporting the current status succeeds without a commit, even for a status the graph would
    // not allow as a move.
    if (found->second.status == status) return {};
    if (!is_transition_allowed(found->second.status, status))
        return fail("invalid run transition from " + std::string(status_name(found->second.status)) + " to " +
                    std::string(status_name(status)));
    Snapshot next = store.snapshot;
    QueuedRun& run = next.runs.at(run_id);
    run.status = status;
    // updated_at never moves backwards, even when now is earlier than the last update.
    run.updated_at = std::max(run.updated_at, now);
    return commit_schedule_store(store, std::move(next));
}

}  // namespace ovra::schedules
