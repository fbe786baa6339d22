#pragma once

// Wall-clock time in a named zone of the system's tz database. The database's compiled files
// list transitions only up to 2037 and leave later years to the POSIX rule in their footer;
// the reader underneath ignores that footer, so this class applies it itself: daylight-saving
// time keeps working after 2037.

#include "common/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace ovra::schedules {

struct PosixZoneRule;

class TimeZone {
public:
    // Fails with the database's own text when the name is unknown.
    static Result<TimeZone> locate(std::string_view name);

    // Seconds east of UTC at the instant (seconds since the Unix epoch).
    std::int64_t offset_at(std::int64_t utc_seconds) const;
    // The instant of a wall-clock time (seconds since the local epoch). A time that falls into
    // a gap gives the end of the gap; a time that exists twice gives the earlier instant.
    std::int64_t resolve_local(std::int64_t local_seconds) const;

    const std::string& name() const { return m_name; }

private:
    TimeZone(const date::time_zone* zone, std::shared_ptr<const PosixZoneRule> rule, std::string name)
        : m_zone(zone), m_rule(std::move(rule)), m_name(std::move(name)) {}
    const date::time_zone* m_zone;
    std::shared_ptr<const PosixZoneRule> m_rule;  // the footer rule, only when it has DST
    std::string m_name;
};

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), exposed for tests. Nothing when the text is
// not one or has no daylight-saving part.
std::shared_ptr<const PosixZoneRule> parse_posix_zone_rule(std::string_view text);
std::int64_t posix_rule_offset_at(const PosixZoneRule& rule, std::int64_t utc_seconds);

}  // namespace ovra::schedules
