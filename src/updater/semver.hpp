#pragma once

#include "common/error.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::updater {

// A semantic version (2.0.0). Ordered by the numbers, then by pre-release precedence (a
// pre-release sorts before its release), and last by build metadata compared as text, so two
// versions compare equal only when they are written alike.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers
    std::string build;

    std::string to_string() const;
};

// Errors: "unexpected end of input while parsing {part} version number", "unexpected
// character {c} while parsing {part}", "invalid leading zero in {part} version number",
// "value out of range", "empty identifier segment in {part}".
Result<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) {
    return compare(a, b) < 0;
}
inline bool operator==(const SemVer& a, const SemVer& b) {
    return compare(a, b) == 0;
}

}  // namespace ovra::updater
