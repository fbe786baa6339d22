#pragma once

// When a schedule runs: one instant, or a six-field cron pattern ("0 M H dom * dow") read as
// wall-clock times in a time zone. Searches answer instants; the DST rules are those of
// TimeZone::resolve_local (a time in a gap runs at the gap's end, a repeated time once).

#include "common/error.hpp"
#include "schedules/store.hpp"
#include "schedules/time_zone.hpp"

#include <bitset>
#include <string>
#include <variant>

namespace ovra::schedules {

struct CronPattern {
    std::bitset<60> seconds, minutes;
    std::bitset<24> hours;
    std::bitset<32> days_of_month;
    std::bitset<13> months;
    std::bitset<7> days_of_week;  // 0 = Sunday; 7 is read as Sunday too
    bool any_day_of_month = true;
    bool any_day_of_week = true;
};
// Fields: numbers, "a-b" ranges, "," lists and "*".
Result<CronPattern> parse_cron_pattern(std::string_view text);

struct RecurringCadence {
    std::string pattern_text;
    CronPattern pattern;
    TimeZone zone;
};
// A "once" timing is its instant.
using Cadence = std::variant<UtcTime, RecurringCadence>;

// Validates the schedule and builds its cadence; the errors are the CadenceError texts.
Result<Cadence> cadence_of(const Schedule& schedule);

// The first occurrence after `from` (at or after it with `include`).
Result<UtcTime> next_occurrence(const RecurringCadence& cadence, UtcTime from, bool include);
// Fails when the instant's wall-clock year in the cadence's zone is outside 1 to 4999.
Result<void> check_zoned_range(const RecurringCadence& cadence, UtcTime at);
// The last occurrence at or before `at`.
Result<UtcTime> previous_occurrence(const RecurringCadence& cadence, UtcTime at);

inline constexpr std::string_view kOutOfRange = "date is outside the supported range";

}  // namespace ovra::schedules
