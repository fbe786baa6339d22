/*
 * Parses semantic version strings into SemVer, prints them back and orders them. parse_semver
 * moves one string_view cursor along the text: number and dot take the three numeric fields from
 * its front, then the pre-release part (up to any '+') and the build part are split and checked by
 * identifiers. compare orders versions by the numbers, then by pre-release identifiers through
 * compare_identifier, and last by build text.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace ovra::updater {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::string quote_char(char c) {
    return std::string("'") + c + "'";
}

// Takes the longest run of leading digits from rest and advances rest past it only on success, so
// a failed call leaves the cursor where it was.
Result<std::uint64_t> number(std::string_view& rest, std::string_view part) {
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) {
        if (rest.empty()) return fail("unexpected end of input while parsing " + std::string(part) + " version number");
        return fail("unexpected character " + quote_char(rest[0]) + " while parsing " + std::string(part) +
                    " version number");
    }
    // A lone "0" passes because n is 1, but "01" is rejected.
    if (n > 1 && rest[0] == '0') return fail("invalid leading zero in " + std::string(part) + " version number");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
    // from_chars reports an error for a digit run too large for uint64, such as twenty nines.
    if (ec != std::errc()) return fail("value out of range");
    rest.remove_prefix(n);
    return value;
}

// Requires exactly one '.' at the front of rest; `after` names the field just read, for the
// message.
Result<void> dot(std::string_view& rest, std::string_view after) {
    if (rest.empty()) return fail("unexpected end of input while parsing " + std::string(after) + " version number");
    if (rest[0] != '.')
        return fail("unexpected character " + quote_char(rest[0]) + " after " + std::string(after) + " version number");
    rest.remove_prefix(1);
    return {};
}

// Splits on '.' and requires every segment to be non-empty and made of [0-9A-Za-z-]. Empty text
// gives one empty segment and fails, so "1.2.3-" and "1.2.3+" are rejected. numeric_rules adds the
// leading-zero check, used for pre-release but not build metadata.
Result<std::vector<std::string>> identifiers(std::string_view text, std::string_view part, bool numeric_rules) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        // With no further dot the segment runs to the end of the text.
        std::string_view id = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (id.empty()) return fail("empty identifier segment in " + std::string(part));
        for (char c : id)
            if (!is_ident_char(c))
                return fail("unexpected character " + quote_char(c) + " while parsing " + std::string(part));
        // "01" fails, but "0a" passes because it is not all digits.
        if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("invalid leading zero in " + std::string(part) + " identifier");
        out.emplace_back(id);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Two numeric identifiers compare by value: the longer digit string is larger ("9" < "10"), and
// equal lengths compare as text. A numeric identifier sorts before an alphanumeric one, and two
// alphanumerics compare bytewise.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

// Pre-release identifiers are joined after '-' and then '.', so {"rc","1"} gives "1.2.3-rc.1";
// build follows a '+' only when non-empty.
std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    std::string_view rest = text;
    SemVer v;
    OVRA_TRY(v.major, number(rest, "major"));
    if (auto d1 = dot(rest, "major"); !d1) return std::unexpected(std::move(d1).error());
    OVRA_TRY(v.minor, number(rest, "minor"));
    if (auto d2 = dot(rest, "minor"); !d2) return std::unexpected(std::move(d2).error());
    OVRA_TRY(v.patch, number(rest, "patch"));
    // The pre-release part runs to the first '+', or to the end when find returns npos.
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        std::string_view pre = rest.substr(0, rest.find('+'));
        OVRA_TRY(v.pre, identifiers(pre, "pre-release", true));
        // Only the pre-release text is removed, so a following '+' is still there for the build
        // check below.
        rest.remove_prefix(pre.size());
    }
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        // The build part is validated as identifiers but stored as the raw text, not split.
        if (auto build = identifiers(rest, "build metadata", false); !build)
            return std::unexpected(std::move(build).error());
        v.build = std::string(rest);
        rest = {};
    }
    if (!rest.empty()) return fail("unexpected character " + quote_char(rest[0]) + " after patch version number");
    return v;
}

// A version with pre-release identifiers sorts before the same version without them (1.0.0-rc.1 <
// 1.0.0). Over a shared prefix of identifiers the fewer ones sort first (1.0.0-alpha <
// 1.0.0-alpha.1). Build text decides last, so 1.0.0+a and 1.0.0+b are unequal.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
    return a.build.compare(b.build) <=> 0;
}

}  // namespace ovra::updater
