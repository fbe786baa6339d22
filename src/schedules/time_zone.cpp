/*
 * Converts between UTC and a named zone's wall-clock time. It uses the date library's tz database,
 * extended past that database's last stored transition by the POSIX TZ rule in the footer of the
 * compiled zoneinfo file. TimeZone::locate finds the zone and fetches its footer rule through a
 * mutex-guarded cache keyed by canonical zone name. offset_at asks the database and defers to the
 * rule when the current period runs to the far future. resolve_local maps local time to UTC by
 * testing the offsets around it and, inside a gap, by binary search for the transition.
 */
#include "schedules/time_zone.hpp"

#include "common/files.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

namespace ovra::schedules {

struct PosixZoneRule {
    enum class Kind { julian_no_leap, zero_based, month_week_day };
    struct When {
        Kind kind = Kind::month_week_day;
        int month = 0, week = 0, weekday = 0;  // Mm.w.d
        int day = 0;                           // Jn or n
        std::int64_t time = 7200;              // local seconds after midnight
    };
    std::int64_t standard_offset = 0;  // seconds east of UTC
    std::int64_t daylight_offset = 0;
    When start, end;
};

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}

// Floors negative seconds so that an instant before the epoch falls in the earlier day and year.
int civil_year_of(std::int64_t seconds) {
    std::int64_t days = seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
    return static_cast<int>(date::year_month_day{date::sys_days{date::days{days}}}.year());
}

// A cursor over the rule text. Any failed step makes the whole rule fail, so the position left
// after a failure never matters.
class RuleReader {
public:
    explicit RuleReader(std::string_view text) : m_text(text) {}
    bool done() const { return m_pos >= m_text.size(); }
    bool take(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

    // Either a quoted <...> name, which may hold digits and signs such as "<+03>", or at least
    // three letters.
    bool name() {
        if (take('<')) {
            auto close = m_text.find('>', m_pos);
            if (close == std::string_view::npos) return false;
            m_pos = close + 1;
            return true;
        }
        std::size_t start = m_pos;
        while (m_pos < m_text.size() && std::isalpha(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        return m_pos - start >= 3;
    }
    std::optional<int> number(int max_digits) {
        std::size_t start = m_pos;
        int value = 0;
        while (m_pos < m_text.size() && m_pos - start < static_cast<std::size_t>(max_digits) &&
               std::isdigit(static_cast<unsigned char>(m_text[m_pos])))
            value = value * 10 + (m_text[m_pos++] - '0');
        if (m_pos == start) return std::nullopt;
        return value;
    }
    // [+-]hh[:mm[:ss]] in seconds, sign as written.
    std::optional<std::int64_t> clock_time() {
        int sign = 1;
        if (take('-')) sign = -1;
        else take('+');
        // Allows up to three hour digits, so transition times beyond 24 hours, such as "/25", are
        // accepted.
        auto hours = number(3);
        if (!hours) return std::nullopt;
        std::int64_t total = *hours * 3600;
        if (take(':')) {
            auto minutes = number(2);
            if (!minutes) return std::nullopt;
            total += *minutes * 60;
            if (take(':')) {
                auto seconds = number(2);
                if (!seconds) return std::nullopt;
                total += *seconds;
            }
        }
        return sign * total;
    }
    std::optional<PosixZoneRule::When> when() {
        PosixZoneRule::When out;
        if (take('M')) {
            auto month = number(2);
            if (!month || !take('.')) return std::nullopt;
            auto week = number(1);
            if (!week || !take('.')) return std::nullopt;
            auto weekday = number(1);
            // The weekday must be 0..6 and the week 1..5, where week 5 means the last such weekday
            // of the month.
            if (!weekday || *month < 1 || *month > 12 || *week < 1 || *week > 5 || *weekday > 6) return std::nullopt;
            out.kind = PosixZoneRule::Kind::month_week_day;
            out.month = *month;
            out.week = *week;
            out.weekday = *weekday;
        } else if (take('J')) {
            auto day = number(3);
            if (!day || *day < 1 || *day > 365) return std::nullopt;
            out.kind = PosixZoneRule::Kind::julian_no_leap;
            out.day = *day;
        } else {
            auto day = number(3);
            if (!day || *day > 365) return std::nullopt;
            out.kind = PosixZoneRule::Kind::zero_based;
            out.day = *day;
        }
        if (take('/')) {
            auto time = clock_time();
            if (!time) return std::nullopt;
            out.time = *time;
        }
        return out;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Local midnight (in days since the epoch) of the rule's day in the year.
std::int64_t rule_day(const PosixZoneRule::When& when, int year) {
    const bool leap = date::year{year}.is_leap();
    const std::int64_t jan1 = days_from_civil(year, 1, 1);
    switch (when.kind) {
    case PosixZoneRule::Kind::julian_no_leap:
        // Jn skips February 29, so in a leap year days from 60 on move forward by one. For
        // example, J60 in 2024 is jan1 + 60, which is March 1, just as it is in 2023.
        return jan1 + when.day - 1 + ((leap && when.day >= 60) ? 1 : 0);
    case PosixZoneRule::Kind::zero_based:
        return jan1 + when.day;
    case PosixZoneRule::Kind::month_week_day: {
        const std::int64_t first = days_from_civil(year, static_cast<unsigned>(when.month), 1);
        const unsigned first_weekday = date::weekday{date::sys_days{date::days{first}}}.c_encoding();
        // c_encoding numbers Sunday as 0, like POSIX. For M10.5.0 in 2024, October 1 is a Tuesday
        // (2), so (0 - 2 + 7) % 7 = 5 gives October 6, and adding 28 gives November 3. That is 33
        // days past the 1st, which is not below 31, so the loop steps back to October 27.
        std::int64_t day = first + (when.weekday - static_cast<int>(first_weekday) + 7) % 7 + (when.week - 1) * 7;
        const unsigned last = static_cast<unsigned>(
            (date::year{year} / date::month{static_cast<unsigned>(when.month)} / date::last).day());
        while (day - first >= last) day -= 7;
        return day;
    }
    }
    return jan1;
}

// The footer of a compiled zone file: the text between the last two newlines.
std::shared_ptr<const PosixZoneRule> footer_rule_of(const std::string& zone_name) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const PosixZoneRule>> cache;
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(zone_name); it != cache.end()) return it->second;
    }
    std::shared_ptr<const PosixZoneRule> rule;
    if (auto bytes = files::read(std::filesystem::path("/usr/share/zoneinfo") / zone_name);
        bytes && bytes->size() > 2 && bytes->back() == '\n') {
        auto before = bytes->rfind('\n', bytes->size() - 2);
        if (before != std::string::npos)
            rule = parse_posix_zone_rule(std::string_view(*bytes).substr(before + 1, bytes->size() - before - 2));
    }
    std::lock_guard lock(mutex);
    cache.emplace(zone_name, rule);
    return rule;
}

}  // namespace

// Returns null for malformed text and also for a rule with no daylight part. Zones with a fixed
// offset therefore rely on the database alone. For example, "EST5EDT" gives a standard offset of
// -18000 and, by the one-hour default, a daylight offset of -14400.
std::shared_ptr<const PosixZoneRule> parse_posix_zone_rule(std::string_view text) {
    RuleReader in(text);
    auto rule = std::make_shared<PosixZoneRule>();
    if (!in.name()) return nullptr;
    auto standard = in.clock_time();
    if (!standard) return nullptr;
    rule->standard_offset = -*standard;  // POSIX counts west of UTC as positive
    if (in.done()) return nullptr;       // no daylight-saving part
    if (!in.name()) return nullptr;
    rule->daylight_offset = rule->standard_offset + 3600;
    // An explicit daylight offset is read only when the next character is neither ',' nor the end
    // of the text.
    if (in.peek() != ',' && !in.done()) {
        auto daylight = in.clock_time();
        if (!daylight) return nullptr;
        rule->daylight_offset = -*daylight;
    }
    if (in.done()) {
        // No dates given: the customary US rule, as the C library assumes.
        rule->start = {PosixZoneRule::Kind::month_week_day, 3, 2, 0, 0, 7200};
        rule->end = {PosixZoneRule::Kind::month_week_day, 11, 1, 0, 0, 7200};
        return rule;
    }
    if (!in.take(',')) return nullptr;
    auto start = in.when();
    if (!start || !in.take(',')) return nullptr;
    auto end = in.when();
    if (!end || !in.done()) return nullptr;
    rule->start = *start;
    rule->end = *end;
    return rule;
}

// The year is chosen in standard local time. The start date is converted to UTC with the standard
// offset, because clocks still show standard time then, and the end date with the daylight offset.
// For EST5EDT in 2024, the start is March 10 at 02:00 - (-18000 s), which is 07:00 UTC. When start
// is after end, as in southern zones, daylight time is everything outside [end, start).
std::int64_t posix_rule_offset_at(const PosixZoneRule& rule, std::int64_t utc_seconds) {
    const int year = civil_year_of(utc_seconds + rule.standard_offset);
    const std::int64_t start = rule_day(rule.start, year) * kDay + rule.start.time - rule.standard_offset;
    const std::int64_t end = rule_day(rule.end, year) * kDay + rule.end.time - rule.daylight_offset;
    const bool daylight = start < end ? (utc_seconds >= start && utc_seconds < end)
                                      : !(utc_seconds >= end && utc_seconds < start);
    return daylight ? rule.daylight_offset : rule.standard_offset;
}

// The date library throws for an unknown name, and its message becomes the error. The footer is
// looked up under the canonical zone name, so linked names share one cache entry, while the name
// as given is kept.
Result<TimeZone> TimeZone::locate(std::string_view name) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::locate_zone(name);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return TimeZone(zone, footer_rule_of(std::string(zone->name())), std::string(name));
}

std::int64_t TimeZone::offset_at(std::int64_t utc_seconds) const {
    const date::sys_seconds at{std::chrono::seconds{utc_seconds}};
    const date::sys_info info = m_zone->get_info(at);
    // Past the last stored transition the database knows only the last offset; the footer
    // knows the rule that goes on from there.
    static const date::sys_seconds far_future = date::sys_days{date::year{9999} / 1 / 1};
    // Only a period that lasts to the year 9999 or beyond counts as the database's open-ended last
    // offset.
    if (m_rule && info.end >= far_future) return posix_rule_offset_at(*m_rule, utc_seconds);
    return info.offset.count();
}

std::int64_t TimeZone::resolve_local(std::int64_t local_seconds) const {
    // The offsets one day before and one day after bracket any single transition near this time.
    const std::int64_t before = offset_at(local_seconds - kDay);
    const std::int64_t after = offset_at(local_seconds + kDay);
    std::optional<std::int64_t> earliest;
    for (std::int64_t offset : {before, after}) {
        const std::int64_t candidate = local_seconds - offset;
        // A candidate is valid when the zone really has that offset at that instant. In an overlap
        // both candidates are valid and the earlier one wins. For example, 01:30 on the New York
        // fall-back day resolves to EDT, 05:30 UTC.
        if (offset_at(candidate) == offset && (!earliest || candidate < *earliest)) earliest = candidate;
    }
    if (earliest) return *earliest;
    // A gap: the clocks jumped over this time. The answer is the transition itself, whose
    // wall-clock time is the first one after the gap.
    std::int64_t low = local_seconds - std::max(before, after);
    std::int64_t high = local_seconds - std::min(before, after);
    // Finds the first instant whose offset differs from before. For example, 02:30 on the New York
    // spring-forward day searches between 06:30 and 07:30 UTC and returns 07:00 UTC, which is
    // 03:00 EDT.
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        if (offset_at(middle) == before) low = middle + 1;
        else high = middle;
    }
    return low;
}

}  // namespace ovra::schedules
