#pragma once

// The schedules of one account and the runs they queued, kept in "schedules.json" in the
// account's folder. Only the scheduler worker holds a store; every change is prepared on a copy
// of the snapshot and takes effect through commit_schedule_store.

#include "common/error.hpp"
#include "common/json.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ovra::schedules {

// A UTC instant with nanoseconds; wide enough for every year a cadence may reach.
struct UtcTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::uint32_t nanos = 0;
    auto operator<=>(const UtcTime&) const = default;
};
UtcTime utc_now();
UtcTime plus_seconds(UtcTime time, std::int64_t seconds);

// RFC 3339 in UTC with no fraction, or 3, 6 or 9 digits as the nanoseconds need; "Z", or
// "+00:00" for run identities.
std::string format_timestamp(UtcTime time, bool zulu = true);
// Any offset; the result is UTC.
Result<UtcTime> parse_timestamp(std::string_view text);

struct OnceTiming {
    UtcTime at;
    bool operator==(const OnceTiming&) const = default;
};
struct DailyTiming {
    std::string time, timezone;
    bool operator==(const DailyTiming&) const = default;
};
struct WeeklyTiming {
    std::vector<std::uint8_t> days;  // ISO weekdays, 1 = Monday
    std::string time, timezone;
    bool operator==(const WeeklyTiming&) const = default;
};
struct MonthlyTiming {
    std::vector<std::uint8_t> days;
    std::string time, timezone;
    bool operator==(const MonthlyTiming&) const = default;
};
using Timing = std::variant<OnceTiming, DailyTiming, WeeklyTiming, MonthlyTiming>;

enum class MissedRunPolicy { catch_up, run_once };

struct Schedule {
    std::string id;
    std::uint64_t timing_revision = 0;
    bool enabled = true;
    Timing timing;
    MissedRunPolicy missed_run_policy = MissedRunPolicy::catch_up;
    bool operator==(const Schedule&) const = default;
};

enum class RunStatus { pending, accepted, running, succeeded, failed, interrupted, skipped };
std::string_view status_text(RunStatus status);  // "pending"
std::string_view status_name(RunStatus status);  // "Pending", as error texts print it
std::optional<RunStatus> parse_status(std::string_view text);

struct Occurrence {
    std::string schedule_id;
    std::uint64_t timing_revision = 0;
    UtcTime scheduled_for;
    bool operator==(const Occurrence&) const = default;
};

struct QueuedRun {
    std::string run_id;
    Occurrence occurrence;
    bool manual = false;
    bool late = false;
    RunStatus status = RunStatus::pending;
    UtcTime updated_at;
    bool operator==(const QueuedRun&) const = default;
};

struct ScheduleEntry {
    Schedule schedule;
    UtcTime checked_through;  // every occurrence up to here has been considered
    bool operator==(const ScheduleEntry&) const = default;
};

// std::string orders its keys by their bytes, which is the file's order.
struct Snapshot {
    std::uint32_t version = 1;
    std::map<std::string, ScheduleEntry> schedules;
    std::map<std::string, QueuedRun> runs;
    bool operator==(const Snapshot&) const = default;
};

struct ScheduleStore {
    std::filesystem::path path;
    Snapshot snapshot;
};

// Every failure of the schedule subsystem is its text, as the page receives it.
using ScheduleStoreError = Error;

// "{len}:{schedule_id}:{timing_revision}:{scheduled_for with +00:00}".
std::string run_id_of(const Occurrence& occurrence);

// The file's text and the page's run record.
std::string serialize_snapshot(const Snapshot& snapshot);
json::OrderedJson run_record(const QueuedRun& run);
json::OrderedJson run_records(const std::vector<QueuedRun>& runs);

// A schedule as the page or the file writes it (snake_case keys).
Result<Schedule> schedule_from_json(const json::Json& value);

// The store of the account's "schedules.json"; a missing file is the empty store.
Result<ScheduleStore> load_schedule_store(std::string_view account_id);
Result<ScheduleStore> load_schedule_store_at(const std::filesystem::path& path);

// Writes the new snapshot through an exclusive temporary file, flushes and renames it; nothing
// is written when it equals the current one. On failure the store keeps its snapshot.
Result<void> commit_schedule_store(ScheduleStore& store, Snapshot next);

}  // namespace ovra::schedules
