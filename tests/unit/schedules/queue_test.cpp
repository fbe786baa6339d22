/*
 * Tests the schedule queue. replace_schedules stores a set of schedules at a given instant.
 * reconcile_schedules queues the runs that have fallen due, run_now queues a manual run, and
 * report_run_status moves a run between statuses. The fixture keeps one ScheduleStore in a fresh
 * folder and turns queued runs into timestamp strings, with " late" appended for late runs, so
 * each check compares plain string lists. Loops over cases reset store.snapshot to an empty
 * Snapshot first, so no runs or checked_through values carry over from the previous case.
 */
#include "schedules/queue.hpp"

#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

namespace ovra::schedules {
namespace {

// value() throws on a malformed literal instead of yielding a time, so a typo in a test surfaces
// at once rather than as a wrong comparison.
UtcTime at(std::string_view text) {
    return parse_timestamp(text).value();
}

// Every default gives the baseline schedule "s": revision 1, enabled, 09:00 UTC, catch_up. Tests
// spell out only what differs from it.
Schedule daily(std::uint64_t revision = 1, std::string time = "09:00", std::string zone = "UTC",
               MissedRunPolicy policy = MissedRunPolicy::catch_up) {
    return Schedule{"s", revision, true, DailyTiming{std::move(time), std::move(zone)}, policy};
}

// A one-time schedule "o" at revision 1 that is always enabled; only its instant and missed-run
// policy vary.
Schedule once(std::string_view when, MissedRunPolicy policy) {
    return Schedule{"o", 1, true, OnceTiming{at(when)}, policy};
}

class ScheduleQueue : public ::testing::Test {
protected:
    ScheduleStore store{test::fresh_test_dir("ovra-schedule-queue") / "schedules.json", {}};

    // ASSERT inside a void helper returns only from the helper, so a failed replacement is
    // reported here and the calling test keeps running.
    void replace(std::vector<Schedule> schedules, std::string_view now) {
        auto replaced = replace_schedules(store, schedules, at(now));
        ASSERT_TRUE(replaced) << replaced.error().message;
    }
    // EXPECT rather than ASSERT, because the helper must return a value; on failure value_or
    // yields an empty list, so the caller's comparison also reports the failure.
    std::vector<std::string> reconcile(std::string_view now) {
        auto queued = reconcile_schedules(store, at(now));
        EXPECT_TRUE(queued) << queued.error().message;
        std::vector<std::string> out;
        for (const auto& run : queued.value_or(std::vector<QueuedRun>{}))
            out.push_back(format_timestamp(run.occurrence.scheduled_for) + (run.late ? " late" : ""));
        return out;
    }
    // Lists every stored run as "timestamp status" in the runs container's iteration order, which
    // the expected lists in ReplacementRules follow.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& [id, run] : store.snapshot.runs)
            out.push_back(format_timestamp(run.occurrence.scheduled_for) + " " + std::string(status_text(run.status)));
        return out;
    }
};

using Strings = std::vector<std::string>;

// Stored at Jan 1 12:00 and checked at Jan 10 12:00, the 09:00 runs from Jan 2 to Jan 10 are
// missed. Only the seven from Jan 4 onward are queued, because Jan 3 09:00 lies more than seven
// days before the check. All seven are far past their instant, so all are late.
TEST_F(ScheduleQueue, NineDaysOfflineQueueTheLastSevenDaysOrTheLatestRun) {
    replace({daily()}, "2026-01-01T12:00:00Z");
    EXPECT_EQ(reconcile("2026-01-10T12:00:00Z"),
              (Strings{"2026-01-04T09:00:00Z late", "2026-01-05T09:00:00Z late", "2026-01-06T09:00:00Z late",
                       "2026-01-07T09:00:00Z late", "2026-01-08T09:00:00Z late", "2026-01-09T09:00:00Z late",
                       "2026-01-10T09:00:00Z late"}));
    // Thirty seconds later nothing is new, because the previous check already covered everything
    // up to 12:00:00.
    EXPECT_EQ(reconcile("2026-01-10T12:00:30Z"), Strings{});

    // A second store beside the first, so the run_once policy is tested from the same starting
    // point.
    ScheduleStore other{store.path.parent_path() / "run-once.json", {}};
    ASSERT_TRUE(replace_schedules(other, {daily(1, "09:00", "UTC", MissedRunPolicy::run_once)},
                                  at("2026-01-01T12:00:00Z")));
    auto queued = reconcile_schedules(other, at("2026-01-10T12:00:00Z"));
    ASSERT_TRUE(queued);
    // With run_once the same nine missed days collapse into one run, the latest one (Jan 10
    // 09:00), which is still flagged late.
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ(format_timestamp(queued->front().occurrence.scheduled_for), "2026-01-10T09:00:00Z");
    EXPECT_TRUE(queued->front().late);
}

// Lateness needs strictly more than sixty seconds past the instant, and fractions count. At
// exactly 60 s the run is on time; at 60.5 s it is late.
TEST_F(ScheduleQueue, LateOnlyAfterSixtySeconds) {
    struct Case {
        const char* name;
        const char* now;
        Strings want;
    };
    const Case cases[] = {
        {"at the instant", "2026-01-01T09:00:00Z", {"2026-01-01T09:00:00Z"}},
        {"60 s after", "2026-01-01T09:01:00Z", {"2026-01-01T09:00:00Z"}},
        {"60.5 s after", "2026-01-01T09:01:00.5Z", {"2026-01-01T09:00:00Z late"}},
        {"61 s after", "2026-01-01T09:01:01Z", {"2026-01-01T09:00:00Z late"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.snapshot = Snapshot{};
        // Stored at 08:00, an hour before the instant, so the run is eligible when each case's
        // check reaches it.
        replace({once("2026-01-01T09:00:00Z", MissedRunPolicy::catch_up)}, "2026-01-01T08:00:00Z");
        EXPECT_EQ(reconcile(c.now), c.want);
    }
}

TEST_F(ScheduleQueue, OneTimeSchedulesAndAClockSetBack) {
    // Stored after its instant: never queued.
    replace({once("2026-01-01T09:00:00Z", MissedRunPolicy::run_once)}, "2026-01-01T10:00:00Z");
    // A one-time schedule stored after its instant has already passed is not queued, even under
    // run_once.
    EXPECT_EQ(reconcile("2026-01-02T10:00:00Z"), Strings{});

    // Stored before it, then closed for more than seven days past it.
    for (auto [policy, want] : {std::pair{MissedRunPolicy::catch_up, Strings{}},
                                std::pair{MissedRunPolicy::run_once, Strings{"2026-01-01T09:00:00Z late"}}}) {
        store.snapshot = Snapshot{};
        replace({once("2026-01-01T09:00:00Z", policy)}, "2026-01-01T08:00:00Z");
        // Jan 9 10:00 is eight days and one hour past the instant. catch_up drops a run outside
        // the seven-day window, while run_once still queues it as a late run.
        EXPECT_EQ(reconcile("2026-01-09T10:00:00Z"), want);
    }

    // Nothing is queued until the clock passes checked_through again.
    store.snapshot = Snapshot{};
    // Stored at Jan 5 12:00, then checked at Jan 3, as if the clock had been set back two days.
    replace({daily()}, "2026-01-05T12:00:00Z");
    EXPECT_EQ(reconcile("2026-01-03T12:00:00Z"), Strings{});
    // checked_through does not move backwards with the clock.
    EXPECT_EQ(format_timestamp(store.snapshot.schedules["s"].checked_through), "2026-01-05T12:00:00Z");
    // Jan 5 09:00 lies before checked_through and is never queued. Jan 6 09:00 is checked exactly
    // at its instant, so it is not late.
    EXPECT_EQ(reconcile("2026-01-06T09:00:00Z"), Strings{"2026-01-06T09:00:00Z"});
}

// Each case first queues the Jan 2 and Jan 3 runs as pending, then applies its replacement at Jan
// 3 12:00 and compares the stored statuses. Accepted cases then also check what Jan 5 12:00
// queues.
TEST_F(ScheduleQueue, ReplacementRules) {
    const std::string revision_rule = "timing revision must increase when cadence changes and must never decrease: s";
    struct Case {
        const char* name;
        std::vector<Schedule> incoming;
        std::string error;     // empty: accepted
        Strings after;         // statuses of the two runs queued before
        Strings next_check;    // what a check two days later queues
    };
    Schedule disabled = daily();
    disabled.enabled = false;
    const Strings kept{"2026-01-02T09:00:00Z pending", "2026-01-03T09:00:00Z pending"};
    const Strings skipped{"2026-01-02T09:00:00Z skipped", "2026-01-03T09:00:00Z skipped"};
    // In January, 09:00 in Berlin is 08:00 UTC, hence the 08:00Z runs. A zone change alone is
    // accepted at the same revision, but changing the time needs a higher revision. Disabled and
    // removed schedules mark the earlier pending runs skipped and queue nothing afterwards.
    const Case cases[] = {
        {"same revision and timing", {daily()}, "", kept,
         {"2026-01-04T09:00:00Z late", "2026-01-05T09:00:00Z late"}},
        {"higher revision", {daily(2, "10:00")}, "", skipped,
         {"2026-01-04T10:00:00Z late", "2026-01-05T10:00:00Z late"}},
        {"zone only, same revision", {daily(1, "09:00", "Europe/Berlin")}, "", skipped,
         {"2026-01-04T08:00:00Z late", "2026-01-05T08:00:00Z late"}},
        {"disabled", {disabled}, "", skipped, {}},
        {"removed", {}, "", skipped, {}},
        {"lower revision", {daily(0)}, revision_rule, kept, {}},
        {"time changed, same revision", {daily(1, "10:00")}, revision_rule, kept, {}},
        {"duplicate id", {daily(2), daily(3)}, "duplicate schedule id: s", kept, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.snapshot = Snapshot{};
        replace({daily()}, "2026-01-01T12:00:00Z");
        ASSERT_EQ(reconcile("2026-01-03T12:00:00Z").size(), 2u);
        // The file bytes are captured so a refused replacement can be shown to leave the stored
        // file untouched.
        const std::string file_before = files::read(store.path).value_or("");
        auto replaced = replace_schedules(store, c.incoming, at("2026-01-03T12:00:00Z"));
        if (!c.error.empty()) {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().message, c.error);
            EXPECT_EQ(files::read(store.path).value_or(""), file_before);
        } else {
            ASSERT_TRUE(replaced) << replaced.error().message;
        }
        // Refused replacements must also leave both earlier runs pending, the same as an unchanged
        // one.
        EXPECT_EQ(statuses(), c.after);
        // Refused cases skip the later check, because their store is the same as before the
        // replacement.
        if (c.error.empty()) {
            auto queued = reconcile("2026-01-05T12:00:00Z");
            EXPECT_EQ(queued, c.next_check);
        }
    }
}

// An identical replacement at Jan 3 does not move the starting point, so the first check still
// queues Jan 2 and Jan 3. After disabling and re-enabling at Jan 6 12:00, the next check queues
// only Jan 7, not Jan 4 to 6.
TEST_F(ScheduleQueue, AnUnchangedReplacementStillCatchesUpButReEnablingDoesNot) {
    replace({daily()}, "2026-01-01T12:00:00Z");
    replace({daily()}, "2026-01-03T12:00:00Z");
    EXPECT_EQ(reconcile("2026-01-03T12:00:00Z"), (Strings{"2026-01-02T09:00:00Z late", "2026-01-03T09:00:00Z late"}));

    Schedule off = daily();
    off.enabled = false;
    replace({off}, "2026-01-03T12:00:00Z");
    EXPECT_EQ(reconcile("2026-01-06T12:00:00Z"), Strings{});
    replace({daily()}, "2026-01-06T12:00:00Z");
    EXPECT_EQ(reconcile("2026-01-07T12:00:00Z"), Strings{"2026-01-07T09:00:00Z late"});
}

TEST_F(ScheduleQueue, ManualRunsAndStatusMoves) {
    Schedule off = daily();
    off.id = "off";
    off.enabled = false;
    replace({daily(), off}, "2026-01-01T12:00:00Z");
    // A manual run needs an enabled schedule; the disabled one is refused with a storage-prefixed
    // message.
    auto refused = run_now(store, "off", at("2026-01-01T12:30:00Z"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid schedule storage: schedule is missing or disabled");

    // A manual run is queued at the requested instant itself: it is pending, never late, and its
    // scheduled_for equals its updated_at.
    auto manual = run_now(store, "s", at("2026-01-01T12:30:00.25Z"));
    ASSERT_TRUE(manual);
    EXPECT_TRUE(manual->manual);
    EXPECT_FALSE(manual->late);
    EXPECT_EQ(manual->status, RunStatus::pending);
    EXPECT_EQ(manual->occurrence.scheduled_for, manual->updated_at);
    // The id uses millisecond digits and a +00:00 offset, so .25 appears as .250.
    EXPECT_EQ(manual->run_id, "1:s:1:2026-01-01T12:30:00.250+00:00");
    // Asking again for the same instant returns a run with the same id instead of a new one.
    EXPECT_EQ(run_now(store, "s", at("2026-01-01T12:30:00.25Z"))->run_id, manual->run_id);

    using enum RunStatus;
    struct Case {
        RunStatus from, to;
        bool allowed;
    };
    // The allowed moves are pending to accepted or skipped, accepted to running or interrupted,
    // and running to succeeded or failed. The sampled moves out of succeeded, skipped and
    // interrupted are all refused.
    const Case cases[] = {
        {pending, accepted, true},   {pending, skipped, true},    {pending, running, false},
        {accepted, running, true},   {accepted, interrupted, true}, {accepted, skipped, false},
        {running, succeeded, true},  {running, failed, true},     {running, pending, false},
        {succeeded, failed, false},  {skipped, accepted, false},  {interrupted, running, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(status_name(c.from)) + " to " + std::string(status_name(c.to)));
        EXPECT_EQ(is_transition_allowed(c.from, c.to), c.allowed);
    }

    const std::string id = manual->run_id;
    // Pending cannot jump to running; the message uses capitalised display names.
    auto early = report_run_status(store, id, running, at("2026-01-01T12:31:00Z"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "invalid run transition from Pending to Running");
    ASSERT_TRUE(report_run_status(store, id, accepted, at("2026-01-01T12:31:00Z")));
    // The file is captured after the real move so the repeated report can be compared against it.
    const std::string file = files::read(store.path).value_or("");
    // Reported again: nothing moves, nothing is written.
    ASSERT_TRUE(report_run_status(store, id, accepted, at("2026-01-01T12:32:00Z")));
    EXPECT_EQ(files::read(store.path).value_or(""), file);
    // updated_at keeps the time of the first report, not the 12:32 of the repeat.
    EXPECT_EQ(format_timestamp(store.snapshot.runs[id].updated_at), "2026-01-01T12:31:00Z");
    // The accepted manual run is the only run in this store and still counts as unsettled.
    EXPECT_EQ(unsettled_runs(store).size(), 1u);
    EXPECT_EQ(report_run_status(store, "nope", accepted, at("2026-01-01T12:33:00Z")).error().message,
              "unknown run: nope");
}

}  // namespace
}  // namespace ovra::schedules
