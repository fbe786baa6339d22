/*
 * Checks how schedules become cadences and how occurrences are found. cadence_of validates a
 * Schedule and turns it into a variant, of which only RecurringCadence is inspected here;
 * next_occurrence and previous_occurrence then search it from a UTC instant. Table-driven cases
 * cover cron-like patterns, refusal messages, daylight-saving gaps and repeats, dates past 2037
 * handled by POSIX footer rules, and the end of the supported range. parse_posix_zone_rule and
 * posix_rule_offset_at are also tested directly.
 */
#include "schedules/cadence.hpp"

#include <gtest/gtest.h>

namespace ovra::schedules {
namespace {

// A bad timestamp records a test failure and returns a default UtcTime so the case can go on
// reporting.
UtcTime at(std::string_view text) {
    auto parsed = parse_timestamp(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(UtcTime{});
}

// Every schedule built here has id "s", timing revision 1, is enabled and uses catch_up.
Schedule daily(std::string time, std::string zone) {
    return Schedule{"s", 1, true, DailyTiming{std::move(time), std::move(zone)}, MissedRunPolicy::catch_up};
}

// The expectation prints the refusal message first; std::get then takes the recurring alternative.
RecurringCadence recurring(const Schedule& schedule) {
    auto cadence = cadence_of(schedule);
    EXPECT_TRUE(cadence) << (cadence ? "" : cadence.error().message);
    return std::get<RecurringCadence>(*cadence);
}

// Patterns have six fields with seconds first: 09:05 becomes "0 5 9 * * *", and weekdays or month
// days appear in the order given, with Sunday written as 7.
TEST(Cadence, PatternsNameTheDaysInTheGivenOrder) {
    struct Case {
        const char* name;
        Timing timing;
        std::string want;
    };
    const Case cases[] = {
        {"daily", DailyTiming{"09:05", "UTC"}, "0 5 9 * * *"},
        {"weekly, unsorted", WeeklyTiming{{5, 1}, "09:05", "UTC"}, "0 5 9 * * 5,1"},
        {"weekly Sunday as 7", WeeklyTiming{{7}, "00:00", "UTC"}, "0 0 0 * * 7"},
        {"monthly", MonthlyTiming{{31, 1}, "09:05", "UTC"}, "0 5 9 31,1 * *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule s{"s", 1, true, c.timing, MissedRunPolicy::catch_up};
        EXPECT_EQ(recurring(s).pattern_text, c.want);
    }
}

// Each invalid timing is refused with its exact message, which echoes the offending text where one
// exists.
TEST(Cadence, InvalidSchedulesAreRefusedWithTheirText) {
    struct Case {
        const char* name;
        std::string id;
        Timing timing;
        std::string want;
    };
    const std::string weekly = "weekly days must be a nonempty list of unique ISO weekdays (1 through 7)";
    const std::string monthly = "monthly days must be a nonempty list of unique days (1 through 31)";
    // The blank id includes an ideographic space, so the emptiness check treats more than ASCII
    // whitespace as blank.
    const Case cases[] = {
        {"blank id", " \t\u3000", DailyTiming{"09:05", "UTC"}, "schedule id must not be empty"},
        {"one-digit hour", "s", DailyTiming{"9:05", "UTC"}, "time must be HH:MM: 9:05"},
        {"one-digit minute", "s", DailyTiming{"09:5", "UTC"}, "time must be HH:MM: 09:5"},
        {"hour 24", "s", DailyTiming{"24:00", "UTC"}, "time must be HH:MM: 24:00"},
        {"seconds", "s", DailyTiming{"09:05:00", "UTC"}, "time must be HH:MM: 09:05:00"},
        {"unknown zone", "s", DailyTiming{"09:05", "Mars/Olympus"}, "unknown timezone: Mars/Olympus"},
        {"repeated weekday", "s", WeeklyTiming{{1, 1}, "09:05", "UTC"}, weekly},
        {"no weekday", "s", WeeklyTiming{{}, "09:05", "UTC"}, weekly},
        {"weekday 0", "s", WeeklyTiming{{0}, "09:05", "UTC"}, weekly},
        {"day 32", "s", MonthlyTiming{{32}, "09:05", "UTC"}, monthly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cadence = cadence_of(Schedule{c.id, 1, true, c.timing, MissedRunPolicy::catch_up});
        ASSERT_FALSE(cadence);
        EXPECT_EQ(cadence.error().message, c.want);
    }
    // A one-time timing is accepted whatever its instant.
    EXPECT_TRUE(cadence_of(Schedule{"s", 1, true, OnceTiming{at("1990-01-01T00:00:00Z")}, MissedRunPolicy::catch_up}));
}

// Wall-clock times across daylight-saving changes: a time in the spring gap runs at the gap's
// end, a time repeated in autumn runs once, at its first instant. Past 2037 the zone files hold
// no transitions, so the rule in their footer must carry on.
TEST(Cadence, DaylightSavingDaysAndYearsAfter2037) {
    struct Case {
        const char* name;
        std::string time, zone, from, want;
    };
    // Berlin's 02:30 on 29 March 2026 falls in the gap, so it runs at 03:00 CEST, 01:00Z; in
    // October 02:30 happens at 00:30Z and again at 01:30Z, and a search starting at 00:45Z skips
    // the repeat and lands on the next day's 02:30 CET, 01:30Z.
    const Case cases[] = {
        {"Berlin spring gap", "02:30", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
        {"Berlin autumn, first instant", "02:30", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
        {"Berlin autumn, started between", "02:30", "Europe/Berlin", "2026-10-25T00:45:00Z", "2026-10-26T01:30:00Z"},
        {"New York spring gap", "02:30", "America/New_York", "2026-03-07T12:00:00Z", "2026-03-08T07:00:00Z"},
        {"New York autumn, first instant", "01:30", "America/New_York", "2026-10-31T12:00:00Z",
         "2026-11-01T05:30:00Z"},
        {"New York autumn, started between", "01:30", "America/New_York", "2026-11-01T05:45:00Z",
         "2026-11-02T06:30:00Z"},
        {"Berlin summer 2040", "09:00", "Europe/Berlin", "2040-06-30T12:00:00Z", "2040-07-01T07:00:00Z"},
        {"Berlin spring gap 2040", "02:30", "Europe/Berlin", "2040-03-24T12:00:00Z", "2040-03-25T01:00:00Z"},
        {"New York summer 2045", "09:00", "America/New_York", "2045-06-30T18:00:00Z", "2045-07-01T13:00:00Z"},
        {"Sydney summer 2040", "09:00", "Australia/Sydney", "2040-01-14T00:00:00Z", "2040-01-14T22:00:00Z"},
        {"UTC far ahead", "09:00", "UTC", "4000-06-30T12:00:00Z", "4000-07-01T09:00:00Z"},
    };
    // Passing false leaves the starting instant itself out of the search.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = next_occurrence(recurring(daily(c.time, c.zone)), at(c.from), false);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(format_timestamp(*next), c.want);
    }
}

TEST(Cadence, SearchesIncludeTheirStartOnlyWhenAskedAndStopAtTheRangeEnd) {
    auto cadence = recurring(daily("02:30", "Europe/Berlin"));
    // Backward from after both autumn instants: only the first one is an occurrence.
    auto previous = previous_occurrence(cadence, at("2026-10-25T03:00:00Z"));
    ASSERT_TRUE(previous);
    EXPECT_EQ(format_timestamp(*previous), "2026-10-25T00:30:00Z");
    // previous_occurrence counts an occurrence equal to its starting instant, and next_occurrence
    // counts one only when asked with true; with false it moves on to the next day.
    EXPECT_EQ(format_timestamp(*previous_occurrence(cadence, at("2026-10-25T00:30:00Z"))), "2026-10-25T00:30:00Z");
    EXPECT_EQ(format_timestamp(*next_occurrence(cadence, at("2026-10-25T00:30:00Z"), true)), "2026-10-25T00:30:00Z");
    EXPECT_EQ(format_timestamp(*next_occurrence(cadence, at("2026-10-25T00:30:00Z"), false)), "2026-10-26T01:30:00Z");

    // A monthly day 31 skips the months that lack it.
    Schedule monthly{"m", 1, true, MonthlyTiming{{31}, "12:00", "UTC"}, MissedRunPolicy::catch_up};
    // April 2026 has 30 days, so a search from 1 April finds 31 May.
    EXPECT_EQ(format_timestamp(*next_occurrence(recurring(monthly), at("2026-04-01T00:00:00Z"), false)),
              "2026-05-31T12:00:00Z");

    auto utc = recurring(daily("09:00", "UTC"));
    // From both edges the next 09:00 would fall on 1 January 5000, and the search refuses it with
    // a range error.
    for (auto edge : {"4999-12-31T12:00:00Z", "5000-01-01T00:00:00Z"}) {
        SCOPED_TRACE(edge);
        auto beyond = next_occurrence(utc, at(edge), false);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().message, "date is outside the supported range");
    }
}

TEST(Cadence, FooterRulesOfBothHemispheres) {
    struct Case {
        const char* rule;
        const char* when;
        std::int64_t want;
    };
    // Offsets are seconds east of UTC: CET gives 7200 in July and 3600 in December, Sydney's rule
    // gives 39600 in its January summer and 36000 in July, and the negative transition times still
    // place July in the -02 period.
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2050-07-01T00:00:00Z", 7200},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2050-12-01T00:00:00Z", 3600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2050-01-01T00:00:00Z", 39600},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2050-07-01T00:00:00Z", 36000},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "2050-07-01T00:00:00Z", -7200},
        {"EST5EDT,M3.2.0,M11.1.0", "2050-03-13T06:59:59Z", -18000},
        {"EST5EDT,M3.2.0,M11.1.0", "2050-03-13T07:00:00Z", -14400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " at " + c.when);
        auto rule = parse_posix_zone_rule(c.rule);
        ASSERT_TRUE(rule);
        EXPECT_EQ(posix_rule_offset_at(*rule, at(c.when).seconds), c.want);
    }
    // A rule with no daylight-saving part fails to parse.
    EXPECT_FALSE(parse_posix_zone_rule("<+03>-3"));  // no daylight-saving part: nothing to add
}

}  // namespace
}  // namespace ovra::schedules
