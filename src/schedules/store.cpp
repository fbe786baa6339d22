/*
 * Loads, checks and saves the per-account schedule snapshot as JSON, and formats and parses the
 * RFC 3339 timestamps it stores. Loading reads the file and parses it strictly. It insists on the
 * integer version 1, then decodes schedules and runs through typed readers that stop at the first
 * missing or mistyped field. Last, it cross-checks keys, run identities and pending runs against
 * their schedules. Saving builds key-ordered JSON and writes it atomically, and the in-memory
 * snapshot is replaced only after the write succeeds. run_id_of builds run identities from
 * format_timestamp, so any change to that format changes identities and makes stored runs fail the
 * load check.
 */
#include "schedules/store.hpp"

#include "account/active_account.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "schedules/cadence.hpp"

#include <date/date.h>

#include <chrono>
#include <cstdio>

namespace ovra::schedules {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::int64_t kDay = 86400;

// Rounds toward negative infinity, where C++ division truncates toward zero. For example,
// floor_div(-1, 86400) is 0 - 1 = -1, so one second before the epoch lands on day -1 with 86399
// seconds into that day, instead of on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// These three prefixes sort failures into disk trouble, malformed or mistyped JSON, and broken
// cross-references between schedules and runs.
Error io_error(const std::string& e) {
    return Error("schedule storage I/O failed: " + e);
}
Error json_error(const std::string& e) {
    return Error("invalid schedule storage JSON: " + e);
}
Error invalid_storage(const std::string& detail) {
    return Error("invalid schedule storage: " + detail);
}

// --- typed reading --------------------------------------------------------------------------

Result<const Json*> member(const Json& object, std::string_view key) {
    // The returned pointer points into object and is valid only while object lives. A missing key
    // is reported by name.
    auto it = object.find(key);
    if (it == object.end()) return fail(json::missing_field(key));
    return &*it;
}

// Only a JSON string is accepted; numbers and booleans are not converted to text.
Result<std::string> read_text(const Json& object, std::string_view key) {
    OVRA_TRY(const Json* value, member(object, key));
    if (!value->is_string()) return fail(json::invalid_type(*value, "a string"));
    return value->get<std::string>();
}

// Accepts a JSON integer held either as unsigned or as signed, and rejects negatives, floats and
// every other type. Then it caps the result at max. For example, with expected "u8" and max 255,
// the value 256 fails with "expected u8", and -1 fails before the cap is checked.
Result<std::uint64_t> as_unsigned(const Json& value, std::string_view expected, std::uint64_t max) {
    std::uint64_t out = 0;
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
        out = static_cast<std::uint64_t>(v);
    } else {
        return fail(json::invalid_type(value, expected));
    }
    if (out > max) return fail("invalid value: integer `" + std::to_string(out) + "`, expected " + std::string(expected));
    return out;
}

Result<std::uint64_t> read_unsigned(const Json& object, std::string_view key, std::string_view expected = "u64",
                                    std::uint64_t max = UINT64_MAX) {
    OVRA_TRY(const Json* value, member(object, key));
    return as_unsigned(*value, expected, max);
}

// The fallback applies only when the key is absent. A present value that is not a boolean still
// fails, so "manual": 0 is rejected even though "manual" defaults to false.
Result<bool> read_bool(const Json& object, std::string_view key, std::optional<bool> fallback = std::nullopt) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (fallback) return *fallback;
        return fail(json::missing_field(key));
    }
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    return it->get<bool>();
}

// Any offset is accepted and normalized to UTC, so a value written back out always ends in "Z".
Result<UtcTime> read_time(const Json& object, std::string_view key) {
    OVRA_TRY(std::string text, read_text(object, key));
    return parse_timestamp(text);
}

Result<const Json*> read_object(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(json::invalid_type(value, what));
    return &value;
}

// Only the 0..255 bound of each element is enforced here; the days are stored as they appear in
// the array.
Result<std::vector<std::uint8_t>> read_days(const Json& object) {
    OVRA_TRY(const Json* value, member(object, "days"));
    if (!value->is_array()) return fail(json::invalid_type(*value, "a sequence"));
    std::vector<std::uint8_t> out;
    for (const Json& day : *value) {
        OVRA_TRY(std::uint64_t d, as_unsigned(day, "u8", 255));
        out.push_back(static_cast<std::uint8_t>(d));
    }
    return out;
}

// The "kind" tag selects the variant. An unknown kind is rejected before any other field is read,
// so the error names the bad tag and not some missing field. "once" needs only "at". The other
// kinds need "time" and "timezone", and weekly and monthly also need "days". Keys that are not
// read are ignored.
Result<Timing> timing_from_json(const Json& value) {
    OVRA_TRY(const Json* object, read_object(value, "internally tagged enum Timing"));
    OVRA_TRY(std::string kind, read_text(*object, "kind"));
    if (kind == "once") {
        OVRA_TRY(UtcTime at, read_time(*object, "at"));
        return Timing(OnceTiming{at});
    }
    if (kind != "daily" && kind != "weekly" && kind != "monthly")
        return fail(json::unknown_variant(kind, {"once", "daily", "weekly", "monthly"}));
    std::vector<std::uint8_t> days;
    if (kind != "daily") {
        OVRA_TRY(days, read_days(*object));
    }
    OVRA_TRY(std::string time, read_text(*object, "time"));
    OVRA_TRY(std::string timezone, read_text(*object, "timezone"));
    if (kind == "daily") return Timing(DailyTiming{std::move(time), std::move(timezone)});
    if (kind == "weekly") return Timing(WeeklyTiming{std::move(days), std::move(time), std::move(timezone)});
    return Timing(MonthlyTiming{std::move(days), std::move(time), std::move(timezone)});
}

Result<Occurrence> occurrence_from_json(const Json& value) {
    OVRA_TRY(const Json* object, read_object(value, "struct Occurrence"));
    Occurrence out;
    OVRA_TRY(out.schedule_id, read_text(*object, "schedule_id"));
    OVRA_TRY(out.timing_revision, read_unsigned(*object, "timing_revision"));
    OVRA_TRY(out.scheduled_for, read_time(*object, "scheduled_for"));
    return out;
}

// "manual" and "late" may be left out and then default to false. The status must be one of the
// seven lowercase texts, matched exactly.
Result<QueuedRun> run_from_json(const Json& value) {
    OVRA_TRY(const Json* object, read_object(value, "struct QueuedRun"));
    QueuedRun out;
    OVRA_TRY(out.run_id, read_text(*object, "run_id"));
    OVRA_TRY(const Json* occurrence, member(*object, "occurrence"));
    OVRA_TRY(out.occurrence, occurrence_from_json(*occurrence));
    OVRA_TRY(out.manual, read_bool(*object, "manual", false));
    OVRA_TRY(out.late, read_bool(*object, "late", false));
    OVRA_TRY(std::string status, read_text(*object, "status"));
    auto parsed = parse_status(status);
    if (!parsed)
        return fail(json::unknown_variant(
            status, {"pending", "accepted", "running", "succeeded", "failed", "interrupted", "skipped"}));
    out.status = *parsed;
    OVRA_TRY(out.updated_at, read_time(*object, "updated_at"));
    return out;
}

// The version is range-checked to u32 here; load_schedule_store_at has already required it to be
// 1. Both maps are required, even when empty. Map keys are kept as written and are compared with
// the ids later, in load_schedule_store_at.
Result<Snapshot> snapshot_from_json(const Json& value) {
    Snapshot out;
    OVRA_TRY(std::uint64_t version, read_unsigned(value, "version", "u32", UINT32_MAX));
    out.version = static_cast<std::uint32_t>(version);
    OVRA_TRY(const Json* schedules, member(value, "schedules"));
    OVRA_TRY(schedules, read_object(*schedules, "a map"));
    for (const auto& [key, entry_value] : schedules->items()) {
        OVRA_TRY(const Json* entry, read_object(entry_value, "struct ScheduleEntry"));
        ScheduleEntry entry_out;
        OVRA_TRY(const Json* schedule, member(*entry, "schedule"));
        OVRA_TRY(entry_out.schedule, schedule_from_json(*schedule));
        OVRA_TRY(entry_out.checked_through, read_time(*entry, "checked_through"));
        out.schedules.emplace(key, std::move(entry_out));
    }
    OVRA_TRY(const Json* runs, member(value, "runs"));
    OVRA_TRY(runs, read_object(*runs, "a map"));
    for (const auto& [key, run_value] : runs->items()) {
        OVRA_TRY(QueuedRun run, run_from_json(run_value));
        out.runs.emplace(key, std::move(run));
    }
    return out;
}

// --- writing --------------------------------------------------------------------------------

OrderedJson days_json(const std::vector<std::uint8_t>& days) {
    OrderedJson out = OrderedJson::array();
    for (auto d : days) out.push_back(d);
    return out;
}

// Writes "kind" first and then exactly the fields timing_from_json reads for that kind. The final
// branch can only be MonthlyTiming, because Timing has four alternatives.
OrderedJson timing_json(const Timing& timing) {
    OrderedJson out = OrderedJson::object();
    if (auto* once = std::get_if<OnceTiming>(&timing)) {
        out["kind"] = "once";
        out["at"] = format_timestamp(once->at);
    } else if (auto* daily = std::get_if<DailyTiming>(&timing)) {
        out["kind"] = "daily";
        out["time"] = daily->time;
        out["timezone"] = daily->timezone;
    } else if (auto* weekly = std::get_if<WeeklyTiming>(&timing)) {
        out["kind"] = "weekly";
        out["days"] = days_json(weekly->days);
        out["time"] = weekly->time;
        out["timezone"] = weekly->timezone;
    } else {
        auto& monthly = std::get<MonthlyTiming>(timing);
        out["kind"] = "monthly";
        out["days"] = days_json(monthly.days);
        out["time"] = monthly.time;
        out["timezone"] = monthly.timezone;
    }
    return out;
}

// Emits the same snake_case keys schedule_from_json requires, so a written schedule reads back
// equal.
OrderedJson schedule_json(const Schedule& schedule) {
    OrderedJson out = OrderedJson::object();
    out["id"] = schedule.id;
    out["timing_revision"] = schedule.timing_revision;
    out["enabled"] = schedule.enabled;
    out["timing"] = timing_json(schedule.timing);
    out["missed_run_policy"] = schedule.missed_run_policy == MissedRunPolicy::catch_up ? "catch_up" : "run_once";
    return out;
}

// Mirrors run_from_json. "manual" and "late" are always written, even though the reader would
// accept them missing.
OrderedJson run_json(const QueuedRun& run) {
    OrderedJson occurrence = OrderedJson::object();
    occurrence["schedule_id"] = run.occurrence.schedule_id;
    occurrence["timing_revision"] = run.occurrence.timing_revision;
    occurrence["scheduled_for"] = format_timestamp(run.occurrence.scheduled_for);
    OrderedJson out = OrderedJson::object();
    out["run_id"] = run.run_id;
    out["occurrence"] = std::move(occurrence);
    out["manual"] = run.manual;
    out["late"] = run.late;
    out["status"] = status_text(run.status);
    out["updated_at"] = format_timestamp(run.updated_at);
    return out;
}

// Both tables are indexed by the numeric value of RunStatus, so their order must follow the enum's
// declaration order.
constexpr std::string_view kStatusTexts[] = {"pending", "accepted", "running", "succeeded",
                                             "failed", "interrupted", "skipped"};
constexpr std::string_view kStatusNames[] = {"Pending", "Accepted", "Running", "Succeeded",
                                             "Failed", "Interrupted", "Skipped"};

// Reads exactly count ASCII digits starting at at. It fails if the text is too short or holds any
// non-digit, and out may be left partly built on failure. For example, digits("2024-05", 0, 4, y)
// sets y to 2024.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// Splits nanoseconds since the epoch with floor division, so the nanosecond part always stays in
// 0..999,999,999, even for a clock set before 1970.
UtcTime utc_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return UtcTime{floor_div(ns, 1'000'000'000), static_cast<std::uint32_t>(ns - floor_div(ns, 1'000'000'000) * 1'000'000'000)};
}

// Only whole seconds move; the nanosecond part is kept as is.
UtcTime plus_seconds(UtcTime time, std::int64_t seconds) {
    time.seconds += seconds;
    return time;
}

// Splits the seconds into a floored day number and the second within that day, then converts the
// day to a civil date. For example, 90061 seconds gives day 1 and second 3661, which prints as
// 1970-01-02T01:01:01Z. The fraction uses the shortest of 3, 6 or 9 digits that is exact:
// 500,000,000 nanoseconds print as ".500" and 2,000 print as ".000002".
std::string format_timestamp(UtcTime time, bool zulu) {
    const std::int64_t days = floor_div(time.seconds, kDay);
    const std::int64_t in_day = time.seconds - days * kDay;
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(in_day / 3600),
                  static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
    std::string out = buffer;
    if (time.nanos != 0) {
        char fraction[16];
        if (time.nanos % 1'000'000 == 0)
            std::snprintf(fraction, sizeof fraction, ".%03u", time.nanos / 1'000'000);
        else if (time.nanos % 1'000 == 0)
            std::snprintf(fraction, sizeof fraction, ".%06u", time.nanos / 1'000);
        else
            std::snprintf(fraction, sizeof fraction, ".%09u", time.nanos);
        out += fraction;
    }
    out += zulu ? "Z" : "+00:00";
    return out;
}

// Fields sit at fixed positions. At least 20 characters are required: 19 for the date and time,
// plus at least one for the zone. A leap second (":60") and any trailing text are rejected. A
// fraction of 1 to 9 digits is right-padded, so ".5" becomes 500,000,000 nanoseconds. The offset
// is subtracted: "2024-01-01T02:00:00+02:00" becomes 2024-01-01T00:00:00Z.
Result<UtcTime> parse_timestamp(std::string_view text) {
    auto bad = [&] { return fail("invalid RFC 3339 timestamp `" + std::string(text) + "`"); };
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return bad();
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                             date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        std::size_t count = at - start;
        if (count == 0 || count > 9) return bad();
        for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < count ? text[start + i] - '0' : 0);
    }
    std::int64_t offset = 0;
    std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
            !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return bad();
        offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    }
    // sys_days counts days since 1970-01-01, the same day numbering format_timestamp uses.
    std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    return UtcTime{days * kDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

std::string_view status_text(RunStatus status) {
    return kStatusTexts[static_cast<int>(status)];
}
std::string_view status_name(RunStatus status) {
    return kStatusNames[static_cast<int>(status)];
}
// Matches the lowercase file texts exactly; a display name such as "Pending" yields no status.
std::optional<RunStatus> parse_status(std::string_view text) {
    for (int i = 0; i < 7; ++i)
        if (kStatusTexts[i] == text) return static_cast<RunStatus>(i);
    return std::nullopt;
}

// The length prefix keeps the identity unambiguous when the schedule id itself contains ':'. For
// example, schedule "a:b" at revision 3 due at 2024-05-01T09:00:00Z gives
// "3:a:b:3:2024-05-01T09:00:00+00:00".
std::string run_id_of(const Occurrence& occurrence) {
    return std::to_string(occurrence.schedule_id.size()) + ":" + occurrence.schedule_id + ":" +
           std::to_string(occurrence.timing_revision) + ":" + format_timestamp(occurrence.scheduled_for, false);
}

// The std::map keys iterate in byte order, and OrderedJson keeps insertion order. Equal snapshots
// therefore always produce identical text.
std::string serialize_snapshot(const Snapshot& snapshot) {
    OrderedJson schedules = OrderedJson::object();
    for (const auto& [id, entry] : snapshot.schedules) {
        OrderedJson e = OrderedJson::object();
        e["schedule"] = schedule_json(entry.schedule);
        e["checked_through"] = format_timestamp(entry.checked_through);
        schedules[id] = std::move(e);
    }
    OrderedJson runs = OrderedJson::object();
    for (const auto& [id, run] : snapshot.runs) runs[id] = run_json(run);
    OrderedJson out = OrderedJson::object();
    out["version"] = snapshot.version;
    out["schedules"] = std::move(schedules);
    out["runs"] = std::move(runs);
    return json::to_pretty(out);
}

// The page's form is flat with camelCase keys, unlike the nested snake_case form used in the file.
OrderedJson run_record(const QueuedRun& run) {
    OrderedJson out = OrderedJson::object();
    out["runId"] = run.run_id;
    out["scheduleId"] = run.occurrence.schedule_id;
    out["timingRevision"] = run.occurrence.timing_revision;
    out["scheduledFor"] = format_timestamp(run.occurrence.scheduled_for);
    out["manual"] = run.manual;
    out["late"] = run.late;
    out["status"] = status_text(run.status);
    out["updatedAt"] = format_timestamp(run.updated_at);
    return out;
}

OrderedJson run_records(const std::vector<QueuedRun>& runs) {
    OrderedJson out = OrderedJson::array();
    for (const auto& run : runs) out.push_back(run_record(run));
    return out;
}

// enabled has no default here, and the policy must be exactly "catch_up" or "run_once".
Result<Schedule> schedule_from_json(const Json& value) {
    OVRA_TRY(const Json* object, read_object(value, "struct Schedule"));
    Schedule out;
    OVRA_TRY(out.id, read_text(*object, "id"));
    OVRA_TRY(out.timing_revision, read_unsigned(*object, "timing_revision"));
    OVRA_TRY(out.enabled, read_bool(*object, "enabled"));
    OVRA_TRY(const Json* timing, member(*object, "timing"));
    OVRA_TRY(out.timing, timing_from_json(*timing));
    OVRA_TRY(std::string policy, read_text(*object, "missed_run_policy"));
    if (policy == "catch_up") out.missed_run_policy = MissedRunPolicy::catch_up;
    else if (policy == "run_once") out.missed_run_policy = MissedRunPolicy::run_once;
    else return fail(json::unknown_variant(policy, {"catch_up", "run_once"}));
    return out;
}

Result<ScheduleStore> load_schedule_store(std::string_view account_id) {
    OVRA_TRY(auto folder, account::account_dir(account_id));
    return load_schedule_store_at(folder / "schedules.json");
}

// A missing file yields an empty version-1 snapshot that keeps the path, so the first commit that
// changes anything creates the file. A read error is different from a missing file and is
// returned.
Result<ScheduleStore> load_schedule_store_at(const std::filesystem::path& path) {
    auto bytes = files::read_if_exists(path);
    if (!bytes) return std::unexpected(io_error(bytes.error().message));
    if (!*bytes) return ScheduleStore{path, Snapshot{}};

    auto parsed = json::parse_strict(**bytes);
    if (!parsed) return std::unexpected(json_error(parsed.error().message));
    const Json& value = *parsed;
    // "1.0" or "1e0" is not a version: only an integer as written counts.
    auto version = value.is_object() ? value.find("version") : value.end();
    // A negative or non-integer version also reports "missing version". Because the version is
    // checked before the full decode, a file of another version reports its version and not a list
    // of field errors.
    if (!value.is_object() || version == value.end() || !version->is_number_unsigned())
        return std::unexpected(invalid_storage("missing version"));
    if (version->get<std::uint64_t>() != 1)
        return fail("unsupported schedule storage version: " + std::to_string(version->get<std::uint64_t>()));
    auto snapshot = snapshot_from_json(value);
    if (!snapshot) return std::unexpected(json_error(snapshot.error().message));

    // cadence_of must accept every schedule's timing, and its error is returned without a prefix.
    // Each map key must equal the id inside its entry.
    for (const auto& [key, entry] : snapshot->schedules) {
        if (auto cadence = cadence_of(entry.schedule); !cadence) return std::unexpected(cadence.error());
        if (key != entry.schedule.id) return std::unexpected(invalid_storage("schedule key mismatch"));
    }
    // Each key must equal both the stored run_id and the id recomputed from the occurrence. Only
    // pending runs must point to an existing, enabled schedule at the same timing revision; runs
    // in other states may outlive their schedule or its revision.
    for (const auto& [key, run] : snapshot->runs) {
        if (key != run.run_id || key != run_id_of(run.occurrence))
            return std::unexpected(invalid_storage("run identity mismatch"));
        if (run.status != RunStatus::pending) continue;
        auto owner = snapshot->schedules.find(run.occurrence.schedule_id);
        if (owner == snapshot->schedules.end() || !owner->second.schedule.enabled ||
            owner->second.schedule.timing_revision != run.occurrence.timing_revision)
            return std::unexpected(invalid_storage("pending run has no active matching schedule"));
    }
    return ScheduleStore{path, std::move(*snapshot)};
}

// An unchanged snapshot writes nothing, not even when the file does not exist yet. The text is
// serialized before the disk is touched. A new file is created with mode 0600, and an existing
// file's mode is not kept. The temporary name is randomized per commit. A failed directory sync
// after the rename is only logged, and the commit still counts as done. store.snapshot changes
// only after write_atomic succeeds.
Result<void> commit_schedule_store(ScheduleStore& store, Snapshot next) {
    if (next == store.snapshot) return {};
    const std::string text = serialize_snapshot(next);
    if (!store.path.has_parent_path()) return std::unexpected(io_error("account file has no parent directory"));
    if (auto made = files::create_dirs(store.path.parent_path()); !made)
        return std::unexpected(io_error(made.error().message));
    files::AtomicWriteOptions options;
    options.mode_for_new = 0600;
    options.keep_existing_mode = false;
    options.temp_name = ".schedules-" + random::uuid_v4() + ".tmp";
    options.on_folder_sync_failed = [](const std::string& e) {
        log::get("ovra_lib::schedules::store")->warn("schedule directory sync failed after commit: {}", e);
    };
    if (auto written = files::write_atomic(store.path, text, options); !written)
        return std::unexpected(io_error(written.error().message));
    store.snapshot = std::move(next);
    return {};
}

}  // namespace ovra::schedules
