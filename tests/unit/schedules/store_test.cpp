/*
 * Tests the on-disk form of schedule storage. It checks timestamp text in both directions, run ids
 * built from occurrences, and byte-exact JSON output with two-space indentation and fields in
 * record order. The loader must refuse bad versions, duplicate keys, mismatched keys and
 * identities, and pending runs without a matching schedule. commit_schedule_store writes only when
 * the snapshot differs, produces a 0600 file, and keeps the in-memory snapshot when a write throws
 * or fails.
 */
#include "schedules/store.hpp"

#include "common/files.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace ovra::schedules {
namespace {

namespace fs = std::filesystem;

UtcTime at(std::string_view text) {
    return parse_timestamp(text).value();
}

// Writes the text exactly as given, creating parent folders, so tests can plant malformed or
// partial files.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    // "<missing>" stands in for an unreadable file, so a missing file fails a comparison visibly
    // instead of matching an empty string.
    return files::read(path).value_or("<missing>");
}

// Fraction digits come in groups of three and use the shortest group that holds the value. Zero
// prints none, 500 ms prints .500, 1 µs needs six digits, and 1 ns needs nine.
TEST(ScheduleTimestamps, FractionDigitsFollowThePrecision) {
    struct Case {
        const char* name;
        std::uint32_t nanos;
        std::string want;
    };
    const Case cases[] = {
        {"whole second", 0, "2026-01-05T08:30:00Z"},
        {"milliseconds", 500'000'000, "2026-01-05T08:30:00.500Z"},
        {"microseconds", 1'000, "2026-01-05T08:30:00.000001Z"},
        {"nanoseconds", 1, "2026-01-05T08:30:00.000000001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UtcTime t{at("2026-01-05T08:30:00Z").seconds, c.nanos};
        EXPECT_EQ(format_timestamp(t), c.want);
        // Parsing the printed text must give back the identical seconds and nanoseconds.
        EXPECT_EQ(parse_timestamp(c.want), t);
        Occurrence o{"ab", 2, t};
        // The run id ends with the same timestamp text, with the trailing Z replaced by +00:00.
        EXPECT_EQ(run_id_of(o), "2:ab:2:" + c.want.substr(0, c.want.size() - 1) + "+00:00");
    }
    // Offsets are folded into UTC: 10:30+02:00 becomes 08:30Z with .25 padded to .250, and
    // 23:30-09:00 on Jan 4 becomes 08:30Z on Jan 5.
    EXPECT_EQ(format_timestamp(*parse_timestamp("2026-01-05T10:30:00.25+02:00")), "2026-01-05T08:30:00.250Z");
    EXPECT_EQ(format_timestamp(*parse_timestamp("2026-01-04T23:30:00-09:00")), "2026-01-05T08:30:00Z");
    // Refused: a space instead of T, an impossible date, no offset, and a dot with no digits after
    // it.
    for (auto bad : {"2026-01-05 08:30:00Z", "2026-02-30T08:30:00Z", "2026-01-05T08:30:00", "2026-01-05T08:30:00.Z"})
        EXPECT_FALSE(parse_timestamp(bad)) << bad;
}

// One weekly run_once schedule and one late pending run under the id derived from its occurrence.
// The days {5, 1} are written in that order, unsorted.
Snapshot sample() {
    Snapshot s;
    Schedule weekly{"ab", 2, true, WeeklyTiming{{5, 1}, "09:05", "Europe/Berlin"}, MissedRunPolicy::run_once};
    s.schedules["ab"] = ScheduleEntry{weekly, at("2026-01-05T08:30:00.5Z")};
    Occurrence o{"ab", 2, at("2026-01-05T08:05:00Z")};
    s.runs[run_id_of(o)] = QueuedRun{run_id_of(o), o, false, true, RunStatus::pending, at("2026-01-05T08:30:00.5Z")};
    return s;
}

TEST(ScheduleFile, WrittenInRecordOrderAndReadBack) {
    const std::string want = R"({
  "version": 1,
  "schedules": {
    "ab": {
      "schedule": {
        "id": "ab",
        "timing_revision": 2,
        "enabled": true,
        "timing": {
          "kind": "weekly",
          "days": [
            5,
            1
          ],
          "time": "09:05",
          "timezone": "Europe/Berlin"
        },
        "missed_run_policy": "run_once"
      },
      "checked_through": "2026-01-05T08:30:00.500Z"
    }
  },
  "runs": {
    "2:ab:2:2026-01-05T08:05:00+00:00": {
      "run_id": "2:ab:2:2026-01-05T08:05:00+00:00",
      "occurrence": {
        "schedule_id": "ab",
        "timing_revision": 2,
        "scheduled_for": "2026-01-05T08:05:00Z"
      },
      "manual": false,
      "late": true,
      "status": "pending",
      "updated_at": "2026-01-05T08:30:00.500Z"
    }
  }
})";
    // The comparison is byte for byte, so field order, indentation and the absence of a trailing
    // newline are all part of the format.
    EXPECT_EQ(serialize_snapshot(sample()), want);
    // An empty snapshot still writes empty schedules and runs objects.
    EXPECT_EQ(serialize_snapshot(Snapshot{}), "{\n  \"version\": 1,\n  \"schedules\": {},\n  \"runs\": {}\n}");

    auto dir = test::fresh_test_dir("ovra-schedule-file");
    write_file(dir / "schedules.json", want);
    auto loaded = load_schedule_store_at(dir / "schedules.json");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->snapshot, sample());
}

TEST(ScheduleFile, LoaderRefusesWhatItCannotTrust) {
    const std::string run_key = "2:ab:2:2026-01-05T08:05:00+00:00";
    // Builds a file holding schedule "ab" with the given fields, and optionally a runs object.
    auto with_schedule = [](std::string schedule_fields, std::string runs = "{}") {
        return R"({"version": 1, "schedules": {"ab": {"schedule": {)" + schedule_fields +
               R"(}, "checked_through": "2026-01-05T08:30:00Z"}}, "runs": )" + runs + "}";
    };
    const std::string schedule_ab =
        R"("id": "ab", "timing_revision": 2, "enabled": true, "timing": {"kind": "daily", "time": "09:05", "timezone": "UTC"}, "missed_run_policy": "catch_up")";
    // Builds a runs object whose key and run_id are both `key`. The occurrence always derives the
    // id in run_key, so any other key must fail the identity check.
    auto run_of = [&](std::string status, std::string key) {
        return R"({")" + key + R"(": {"run_id": ")" + key +
               R"(", "occurrence": {"schedule_id": "ab", "timing_revision": 2, "scheduled_for": "2026-01-05T08:05:00Z"}, "status": ")" +
               status + R"(", "updated_at": "2026-01-05T08:30:00Z"}})";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // empty: loads
    };
    // A non-integer, negative or text version, and a non-object top level, are all reported as a
    // missing version.
    const std::string missing = "invalid schedule storage: missing version";
    // The run entries omit manual and late, and the last two cases still load. A settled run may
    // outlive its schedule, but a pending one may not.
    const Case cases[] = {
        {"version 2", R"({"version": 2, "schedules": {}, "runs": {}})", "unsupported schedule storage version: 2"},
        {"version 1.0", R"({"version": 1.0, "schedules": {}, "runs": {}})", missing},
        {"version negative", R"({"version": -1, "schedules": {}, "runs": {}})", missing},
        {"version text", R"({"version": "1", "schedules": {}, "runs": {}})", missing},
        {"no version", R"({"schedules": {}, "runs": {}})", missing},
        {"top-level array", R"([1])", missing},
        {"duplicate key", R"({"version": 1, "version": 1, "schedules": {}, "runs": {}})",
         "invalid schedule storage JSON: duplicate field `version` at line 1 column 24"},
        {"not JSON", "{", "invalid schedule storage JSON: "},
        {"missing runs", R"({"version": 1, "schedules": {}})", "invalid schedule storage JSON: missing field `runs`"},
        {"schedule key mismatch",
         R"({"version": 1, "schedules": {"a": {"schedule": {"id": "b", "timing_revision": 1, "enabled": true, "timing": {"kind": "daily", "time": "09:05", "timezone": "UTC"}, "missed_run_policy": "catch_up"}, "checked_through": "2026-01-05T08:30:00Z"}}, "runs": {}})",
         "invalid schedule storage: schedule key mismatch"},
        {"bad stored time", with_schedule(R"("id": "ab", "timing_revision": 2, "enabled": true, "timing": {"kind": "daily", "time": "9:05", "timezone": "UTC"}, "missed_run_policy": "catch_up")"),
         "time must be HH:MM: 9:05"},
        {"run identity mismatch", with_schedule(schedule_ab, run_of("pending", "other")),
         "invalid schedule storage: run identity mismatch"},
        {"pending run without its schedule",
         R"({"version": 1, "schedules": {}, "runs": )" + run_of("pending", run_key) + "}",
         "invalid schedule storage: pending run has no active matching schedule"},
        {"settled run without its schedule",
         R"({"version": 1, "schedules": {}, "runs": )" + run_of("skipped", run_key) + "}", ""},
        {"pending run of its schedule", with_schedule(schedule_ab, run_of("pending", run_key)), ""},
    };
    // One folder is reused; each case overwrites the same file before loading it.
    auto dir = test::fresh_test_dir("ovra-schedule-loader");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "schedules.json", c.text);
        auto loaded = load_schedule_store_at(dir / "schedules.json");
        if (c.want.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().message;
        } else {
            ASSERT_FALSE(loaded);
            // Only a prefix is compared, so "not JSON" does not depend on the parser's detailed
            // message.
            EXPECT_EQ(loaded.error().message.substr(0, c.want.size()), c.want);
        }
    }
}

TEST(ScheduleFile, CommitsWholeFilesOnlyWhenSomethingChanged) {
    auto dir = test::fresh_test_dir("ovra-schedule-commit");
    const fs::path path = dir / "account" / "schedules.json";
    // A path that does not exist yet loads as an empty snapshot rather than an error.
    auto store = load_schedule_store_at(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->snapshot, Snapshot{});

    // An equal snapshot writes nothing, not even the folder.
    ASSERT_TRUE(commit_schedule_store(*store, Snapshot{}));
    EXPECT_FALSE(fs::exists(path.parent_path()));

    ASSERT_TRUE(commit_schedule_store(*store, sample()));
    EXPECT_EQ(read_file(path), serialize_snapshot(sample()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A crash between writing the temporary file and the rename: the old file stays whole, and
    // a temporary file left behind by a crash is ignored.
    Snapshot changed = sample();
    changed.schedules["ab"].checked_through = at("2026-02-01T00:00:00Z");
    // The hook throws between writing the temporary file and renaming it, and the exception passes
    // out of commit unchanged.
    files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("power cut"); });
    EXPECT_THROW((void)commit_schedule_store(*store, changed), std::runtime_error);
    files::testing::set_before_rename_hook(nullptr);
    // A truncated leftover temporary file beside the target must not affect what the loader reads.
    write_file(path.parent_path() / ".schedules-0b5a6f2e-0000-4000-8000-000000000000.tmp", "{\"version\": 1, \"sch");
    auto reloaded = load_schedule_store_at(path);
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(reloaded->snapshot, sample());
    // The in-memory snapshot stays at the last committed value after the throw.
    EXPECT_EQ(store->snapshot, sample());

    // A failed write (the folder is gone and a file stands in its way) keeps the snapshot.
    fs::remove_all(path.parent_path());
    // A plain file where the folder should be makes creating the folder fail, so the commit
    // returns an error instead of throwing.
    write_file(dir / "account", "not a folder");
    auto failed = commit_schedule_store(*store, changed);
    ASSERT_FALSE(failed);
    // rfind at position 0 tests that the message starts with the I/O prefix.
    EXPECT_EQ(failed.error().message.rfind("schedule storage I/O failed: ", 0), 0u);
    EXPECT_EQ(store->snapshot, sample());
}

}  // namespace
}  // namespace ovra::schedules
