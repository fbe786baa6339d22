/*
 * Turns a schedule's timing into either one fixed instant or a cron-style pattern bound to a time
 * zone, and searches that pattern for nearby occurrences. cadence_of validates the schedule and
 * writes a six-field text such as "0 30 9 * * 1,3". parse_cron_pattern then turns that text into
 * one bitset per field. next_occurrence and previous_occurrence convert the start instant to local
 * seconds with to_local and walk whole local days, testing each with day_matches. Each listed time
 * of day is mapped back to an instant through the zone's resolve_local. Every search stays within
 * wall-clock years 1 to 4999 and fails with kOutOfRange beyond them.
 */
#include "schedules/cadence.hpp"

#include "common/utf8.hpp"

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace ovra::schedules {
namespace {

constexpr std::int64_t kDay = 86400;
// One search looks this many days ahead (or back); our patterns repeat at least every year,
// so running out means the pattern has no occurrence in reach.
constexpr std::int64_t kSearchDays = 5 * 366;

// Rounds toward negative infinity, unlike built-in division. floor_div(-1, 86400) is -1, so one
// second before the epoch falls on day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Day 0 is 1970-01-01.
date::year_month_day civil(std::int64_t days) {
    return date::year_month_day{date::sys_days{date::days{days}}};
}

bool year_in_range(std::int64_t days) {
    int year = static_cast<int>(civil(days).year());
    return year >= 1 && year <= 4999;
}

// These are the code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty text counts as blank. The index only moves inside utf8::decode_at.
bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(utf8::decode_at(text, i))) return false;
    return true;
}

// The wall-clock time of the instant, in local seconds; years 1 to 4999 only.
Result<std::int64_t> to_local(const TimeZone& zone, UtcTime at) {
    // The bound of 2^50 seconds keeps the offset addition and the day arithmetic far from
    // overflow. Instants that large lie well outside the allowed years anyway.
    if (at.seconds < -(std::int64_t{1} << 50) || at.seconds > (std::int64_t{1} << 50)) return fail(std::string(kOutOfRange));
    std::int64_t local = at.seconds + zone.offset_at(at.seconds);
    // The year is taken from the local day, so the range is judged by the zone's wall clock rather
    // than by UTC.
    if (!year_in_range(floor_div(local, kDay))) return fail(std::string(kOutOfRange));
    return local;
}

bool day_matches(const CronPattern& p, std::int64_t days) {
    auto ymd = civil(days);
    if (!p.months[static_cast<unsigned>(ymd.month())]) return false;
    bool dom = p.days_of_month[static_cast<unsigned>(ymd.day())];
    // c_encoding gives 0 for Sunday through 6 for Saturday, which are the slots parse_field fills;
    // a field value of 7 folds onto 0.
    bool dow = p.days_of_week[date::weekday{date::sys_days{date::days{days}}}.c_encoding()];
    if (p.any_day_of_month && p.any_day_of_week) return true;
    if (p.any_day_of_month) return dow;
    if (p.any_day_of_week) return dom;
    return dom || dow;  // both restricted: either one, as cron has it
}

// Sets a bit for every value the field names. It returns true only for a bare "*", which tells the
// caller that a day field is unrestricted. For example, "1-5,7" sets 1 through 5 and 7 and returns
// false. Bits are stored modulo N, so a day-of-week 7 lands on bit 0.
template <std::size_t N>
Result<bool> parse_field(std::string_view text, unsigned low, unsigned high, std::bitset<N>& out) {
    if (text == "*") {
        for (unsigned v = low; v <= high; ++v) out.set(v % N);
        return true;
    }
    std::size_t start = 0;
    // A trailing comma runs the loop once more on an empty item, which then fails the digit check;
    // "1,,2" fails the same way.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        unsigned a = 0, b = 0;
        auto dash = item.find('-');
        auto number = [&](std::string_view digits, unsigned& value) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The whole item must be digits. Empty text, signs, spaces and trailing characters are
            // all refused, and from_chars also refuses values too large for unsigned.
            return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
        };
        bool ok = dash == std::string_view::npos ? number(item, a) && (b = a, true)
                                                 : number(item.substr(0, dash), a) && number(item.substr(dash + 1), b);
        // Both ends must lie in [low, high] and a must not exceed b. So "5-3", or "0" in the month
        // field, fails, and the message quotes the whole field.
        if (!ok || a < low || b > high || a > b) return fail("invalid cron field `" + std::string(text) + "`");
        for (unsigned v = a; v <= b; ++v) out.set(v % N);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

// Two digits, ":", two digits, and nothing else.
std::optional<std::pair<unsigned, unsigned>> parse_time(std::string_view text) {
    // Exactly five characters are required, so "9:30" and "09:30:00" are refused, while "23:59"
    // gives (23, 59).
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
    unsigned hour = (text[0] - '0') * 10 + (text[1] - '0');
    unsigned minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour > 23 || minute > 59) return std::nullopt;
    return std::pair{hour, minute};
}

std::string join_days(const std::vector<std::uint8_t>& days) {
    std::string out;
    for (auto d : days) {
        if (!out.empty()) out += ',';
        out += std::to_string(d);
    }
    return out;
}

bool unique_in_range(const std::vector<std::uint8_t>& days, unsigned low, unsigned high) {
    // Fails for an empty list, for any repeated day and for any day outside the range.
    if (days.empty()) return false;
    std::set<std::uint8_t> seen;
    for (auto d : days)
        if (d < low || d > high || !seen.insert(d).second) return false;
    return true;
}

// The pointers refer to strings inside the schedule's timing, so this must not outlive the
// schedule. A weekly timing replaces days_of_week and a monthly one replaces days_of_month; the
// other stays "*".
struct Recurrence {
    const std::string* time;
    const std::string* timezone;
    std::string days_of_month = "*";
    std::string days_of_week = "*";
};

// Times of one day in the order the search visits them.
std::vector<std::int64_t> times_of_day(const CronPattern& p, bool descending) {
    std::vector<std::int64_t> out;
    for (unsigned h = 0; h < 24; ++h)
        if (p.hours[h])
            for (unsigned m = 0; m < 60; ++m)
                if (p.minutes[m])
                    for (unsigned s = 0; s < 60; ++s)
                        if (p.seconds[s]) out.push_back(h * 3600 + m * 60 + s);
    if (descending) std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

Result<CronPattern> parse_cron_pattern(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        // Splits on every single space, so two spaces in a row give an empty field that fails to
        // parse instead of being skipped.
        auto space = text.find(' ', start);
        fields.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (fields.size() != 6) return fail("a cron pattern has six fields: " + std::string(text));
    CronPattern p;
    // The fourth and sixth fields are handled separately because only their "*" result is kept.
    // fields[4], the month, is parsed in this list.
    for (auto parsed : {parse_field(fields[0], 0, 59, p.seconds), parse_field(fields[1], 0, 59, p.minutes),
                        parse_field(fields[2], 0, 23, p.hours), parse_field(fields[4], 1, 12, p.months)})
        if (!parsed) return std::unexpected(parsed.error());
    OVRA_TRY(p.any_day_of_month, parse_field(fields[3], 1, 31, p.days_of_month));
    OVRA_TRY(p.any_day_of_week, parse_field(fields[5], 0, 7, p.days_of_week));
    return p;
}

Result<Cadence> cadence_of(const Schedule& schedule) {
    if (blank(schedule.id)) return fail("schedule id must not be empty");
    // A once timing skips the recurrence checks, and its instant is the cadence.
    if (auto* once = std::get_if<OnceTiming>(&schedule.timing)) return Cadence(once->at);

    Recurrence r{};
    if (auto* daily = std::get_if<DailyTiming>(&schedule.timing)) {
        r.time = &daily->time;
        r.timezone = &daily->timezone;
    } else if (auto* weekly = std::get_if<WeeklyTiming>(&schedule.timing)) {
        // ISO weekdays run from Monday as 1 to Sunday as 7, and the cron field reads 7 as Sunday,
        // so the list is copied unchanged.
        if (!unique_in_range(weekly->days, 1, 7))
            return fail("weekly days must be a nonempty list of unique ISO weekdays (1 through 7)");
        r.time = &weekly->time;
        r.timezone = &weekly->timezone;
        r.days_of_week = join_days(weekly->days);
    } else {
        auto& monthly = std::get<MonthlyTiming>(schedule.timing);
        if (!unique_in_range(monthly.days, 1, 31))
            return fail("monthly days must be a nonempty list of unique days (1 through 31)");
        r.time = &monthly.time;
        r.timezone = &monthly.timezone;
        r.days_of_month = join_days(monthly.days);
    }
    auto time = parse_time(*r.time);
    if (!time) return fail("time must be HH:MM: " + *r.time);
    auto zone = TimeZone::locate(*r.timezone);
    if (!zone) return fail("unknown timezone: " + *r.timezone);
    // time->second is the minute and time->first the hour. Weekly days {1,3} at "09:30" give "0 30
    // 9 * * 1,3", and monthly days {1,15} give "0 30 9 1,15 * *".
    std::string text = "0 " + std::to_string(time->second) + " " + std::to_string(time->first) + " " +
                       r.days_of_month + " * " + r.days_of_week;
    auto pattern = parse_cron_pattern(text);
    if (!pattern) return fail("recurrence calculation failed: " + pattern.error().message);
    return Cadence(RecurringCadence{std::move(text), *pattern, std::move(*zone)});
}

Result<void> check_zoned_range(const RecurringCadence& cadence, UtcTime at) {
    if (auto local = to_local(cadence.zone, at); !local) return std::unexpected(local.error());
    return {};
}

Result<UtcTime> next_occurrence(const RecurringCadence& cadence, UtcTime from, bool include) {
    // Fails with kOutOfRange when the starting instant itself lies outside the supported years.
    OVRA_TRY(std::int64_t local, to_local(cadence.zone, from));
    const auto times = times_of_day(cadence.pattern, false);
    const std::int64_t first_day = floor_div(local, kDay);
    // The day before too: a gap can push its time past midnight.
    for (std::int64_t day = first_day - 1; day <= first_day + kSearchDays; ++day) {
        // Out-of-range days before the start day are skipped. Reaching one on or after the start
        // day means no occurrence is left within reach.
        if (!year_in_range(day)) {
            if (day < first_day) continue;
            return fail(std::string(kOutOfRange));
        }
        if (!day_matches(cadence.pattern, day)) continue;
        for (std::int64_t t : times) {
            // Occurrences always have zero nanoseconds. On a daily 09:00 cadence, a start of
            // exactly 09:00:00 is returned itself with include set, and otherwise the search moves
            // on to the next day's 09:00.
            UtcTime candidate{cadence.zone.resolve_local(day * kDay + t), 0};
            if (include ? candidate >= from : candidate > from) return candidate;
        }
    }
    return fail(std::string(kOutOfRange));
}

Result<UtcTime> previous_occurrence(const RecurringCadence& cadence, UtcTime at) {
    OVRA_TRY(std::int64_t local, to_local(cadence.zone, at));
    const auto times = times_of_day(cadence.pattern, true);
    const std::int64_t first_day = floor_div(local, kDay);
    // Mirrors next_occurrence: it starts one day after the start day and reaches kSearchDays back.
    for (std::int64_t day = first_day + 1; day >= first_day - kSearchDays; --day) {
        if (!year_in_range(day)) {
            if (day > first_day) continue;
            return fail(std::string(kOutOfRange));
        }
        if (!day_matches(cadence.pattern, day)) continue;
        for (std::int64_t t : times) {
            UtcTime candidate{cadence.zone.resolve_local(day * kDay + t), 0};
            // Unlike next_occurrence, the bound here is always inclusive.
            if (candidate <= at) return candidate;
        }
    }
    return fail(std::string(kOutOfRange));
}

}  // namespace ovra::schedules
