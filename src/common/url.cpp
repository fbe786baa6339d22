/*
 * Parses absolute URLs into scheme, credentials, host, port, path, query and fragment in the way
 * browsers do, and writes them back as text. Parser::parse cleans the input and splits off scheme,
 * fragment and query, then hands the authority to parse_authority and the path to parse_path.
 * Hosts go through parse_host_text, which chooses among the IPv6, opaque, IPv4 and domain forms
 * and puts each into canonical form. Every component is stored already percent-encoded with its
 * own encode set, so to_string only joins the parts and the setters encode in the same way. Input
 * without a scheme fails, because no base URL is taken.
 */
#include "common/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/utf8.hpp"

#include <idn2.h>

namespace ovra::url {
namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kNoHostToSet = "cannot-be-a-base URL doesn't have a host to set";

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Any byte outside printable ASCII is in every set, so each byte of a UTF-8 character is encoded
// on its own: "é" becomes "%C3%A9".
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    // Upper-case hex digits, so a space becomes "%20" and byte 0xff becomes "%FF".
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    append_encoded(out, text, set);
    return out;
}

// Only a "%" followed by two hex digits is decoded, so "a%2Fb" gives "a/b" while "%zz" is kept as
// it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Characters never allowed in any host; the opaque hosts of non-special schemes are checked
// against this list only.
bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    // Applied after percent-decoding and IDN mapping, so a "%" or control byte found here was
    // present in the decoded text.
    return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// Always returns at least one part, empty parts included: "a..b" gives "a", "", "b", and "" gives
// one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// One part of an IPv4 address: decimal, octal with a leading 0, hexadecimal with 0x.
// Values past 32 bits saturate so callers can refuse them without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    // "0x1F" is 31 and "010" is 8, while "08" fails because 8 is not an octal digit; a lone "0" is
    // read as decimal.
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * radix + digit;
        // The cap is above every limit parse_ipv4 checks, so a capped value is always refused
        // there.
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split(domain, '.');
    // One trailing dot is ignored, so "1.2.3.4." is judged by "4"; "" and "." end in no label and
    // are not numbers.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    // Hex and octal forms count as numbers too, so "example.0x10" and "a.09" are sent to
    // parse_ipv4 and then fail there.
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
    auto parts = split(text, '.');
    // A single trailing dot is dropped before counting, so at most four numbers may remain.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(std::string(kInvalidIpv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
    }
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(std::string(kInvalidIpv4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

Result<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // at() returns NUL past the end, so look-ahead needs no bounds check of its own.
    auto at = [&](std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
    auto bad = [] { return fail(std::string(kInvalidIpv6)); };
    // A leading colon is valid only as "::", which opens the compressed run and counts as one
    // piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        compress = ++piece;
    }
    while (p < s.size()) {
        if (piece == 8) return bad();
        if (s[p] == ':') {
            if (compress != -1) return bad();
            ++p;
            // A second "::" fails; compress marks where the run of zeros will be inserted.
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits form one piece; a fifth digit fails below, because it is neither
        // a colon nor the end.
        while (length < 4 && p < s.size() && is_hex(s[p])) {
            value = value * 16 + hex_value(s[p]);
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // A dot means the digits just read begin a dotted IPv4 tail, so the pointer steps back
            // to read them again as decimal; the tail fills two pieces, so it cannot start after
            // piece 6.
            p -= length;
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (p < s.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (s[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return bad();
                    }
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    int number = s[p] - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A decimal number with a leading zero, such as "01", is refused.
                        return bad();
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A colon at the very end fails; "1::" still works because its second colon is taken
            // by the compress branch.
            if (p >= s.size()) return bad();
        } else if (p < s.size()) {
            return bad();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // The pieces written after "::" move to the end of the address, leaving zeros between:
        // "::1" has compress 1 and piece 2, so address[1] swaps into address[7].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }

    // The first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_len = 1;
    // best_len starts at 1, so a single zero piece is never compressed, and a tie keeps the first
    // run.
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            // At the start of the run the piece before has already written its ":", so only one
            // more is added unless the run opens the address; [1,0,0,0,0,0,0,0] becomes "[1::]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char buffer[8];
        // Base-16 to_chars writes lower-case digits without leading zeros, at most four for a
        // 16-bit piece.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, address[i], 16);
        out.append(buffer, end);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ASCII names only lose their capitals. Others take the UTS #46 mapping browsers apply
// (non-transitional, so "ß" keeps its own encoding instead of turning into "ss").
Result<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII names skip IDN mapping altogether, so they are lower-cased but not otherwise checked
    // here.
    bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain) {
        std::string ascii;
        ascii.reserve(domain.size());
        for (char c : domain) ascii += to_lower(c);
        return ascii;
    }
    char* mapped = nullptr;
    // libidn2 allocates the result; it is copied into a std::string and freed on both paths.
    int rc = ::idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !mapped) {
        ::idn2_free(mapped);
        return fail(std::string(kInvalidIdn));
    }
    std::string ascii(mapped);
    ::idn2_free(mapped);
    return ascii;
}

// A host's canonical text and its kind: bracketed IPv6, dotted-decimal IPv4, lower-case domain or
// percent-encoded opaque text.
struct ParsedHost {
    Url::HostKind kind;
    std::string text;
};

// special selects the domain rules; non-special schemes get an opaque host that is only checked
// for forbidden characters and then percent-encoded.
Result<ParsedHost> parse_host_text(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(std::string(kInvalidIpv6));
        OVRA_TRY(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
        return ParsedHost{Url::HostKind::Ipv6, std::move(v6)};
    }
    if (!special) {
        for (char c : input) {
            if (is_forbidden_host_char(c)) return fail(std::string(kInvalidDomainCharacter));
        }
        return ParsedHost{Url::HostKind::Opaque, encoded(input, EncodeSet::C0Control)};
    }
    // Decoding comes first so the host is judged on its decoded bytes, and these must be valid
    // UTF-8 before IDN mapping.
    auto domain = percent_decode(input);
    if (!utf8::is_valid(domain)) return fail(std::string(kInvalidIdn));
    OVRA_TRY(std::string ascii, domain_to_ascii(domain));
    if (ascii.empty()) return fail(std::string(kEmptyHost));
    for (char c : ascii) {
        if (is_forbidden_domain_char(c)) return fail(std::string(kInvalidDomainCharacter));
    }
    if (ends_in_number(ascii)) {
        OVRA_TRY(auto v4, parse_ipv4(ascii));
        return ParsedHost{Url::HostKind::Ipv4, std::move(v4)};
    }
    return ParsedHost{Url::HostKind::Domain, std::move(ascii)};
}

// These schemes treat backslash as a slash, require a host, parse it as a domain and use the
// SpecialQuery encode set.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "c|" counts as a drive letter and parse_path rewrites it to "c:"; the normalized form accepts
// only ":".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// The size bounds reject most text early; case is folded, so "%2E%2e" and ".%2E" also count as
// "..".
bool is_double_dot(std::string_view s) {
    if (s.size() < 2 || s.size() > 6) return false;
    std::string lower;
    for (char c : s) lower += to_lower(c);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

class Parser {
public:
    static Result<Url> parse(std::string_view raw) {
        // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
        while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
        while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
        std::string input;
        input.reserve(raw.size());
        for (char c : raw) {
            if (c != '\t' && c != '\n' && c != '\r') input += c;
        }

        // A scheme is a letter followed by letters, digits, "+", "-" or "."; input such as
        // "//host" or "/path" fails as relative because no base is taken.
        if (input.empty() || !is_alpha(input[0])) return fail(std::string(kRelativeWithoutBase));
        std::size_t i = 1;
        while (i < input.size() &&
               (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
            ++i;
        }
        // Text such as "localhost:8080" parses with scheme "localhost" and the opaque path "8080".
        if (i == input.size() || input[i] != ':') return fail(std::string(kRelativeWithoutBase));

        Url url;
        // Schemes are lower-cased, so "HTTP:" is treated as special.
        for (std::size_t k = 0; k < i; ++k) url.m_scheme += to_lower(input[k]);
        bool special = url.is_special();
        std::string_view rest = std::string_view(input).substr(i + 1);

        // The fragment runs to the end, the query to the fragment; what is left is the
        // authority and the path.
        if (auto hash = rest.find('#'); hash != std::string_view::npos) {
            // The fragment is split off before the query, so a "?" after "#" stays in the
            // fragment.
            url.m_fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
            rest = rest.substr(0, hash);
        }
        std::optional<std::string_view> query;
        if (auto question = rest.find('?'); question != std::string_view::npos) {
            query = rest.substr(question + 1);
            rest = rest.substr(0, question);
        }
        // For special schemes a backslash separates like a slash in the authority and the path.
        auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

        if (url.m_scheme == "file") {
            url.m_host_kind = Url::HostKind::Empty;
            if (!rest.empty() && is_slash(rest[0])) {
                if (rest.size() > 1 && is_slash(rest[1])) {
                    rest.remove_prefix(2);
                    std::size_t end = 0;
                    while (end < rest.size() && !is_slash(rest[end])) ++end;
                    auto host = rest.substr(0, end);
                    if (is_windows_drive_letter(host)) {
                        parse_path(url, rest, special);
                    } else {
                        if (!host.empty()) {
                            OVRA_TRY(auto parsed, parse_host_text(host, true));
                            if (parsed.text != "localhost") {
                                url.m_host_kind = parsed.kind;
                                url.m_host = std::move(parsed.text);
                            }
                        }
                        parse_path(url, strip_slash(rest.substr(end), special), special);
                    }
                } else {
                    // "file:/x" has no authority, and its path is "x" after the single slash.
                    parse_path(url, rest.substr(1), special);
                }
            } else {
                parse_path(url, rest, special);
            }
        } else if (special || rest.starts_with("//")) {
            // Special schemes take any number of slashes (either kind) before the authority.
            if (special) {
                while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
            } else {
                rest.remove_prefix(2);
            }
            std::size_t end = 0;
            while (end < rest.size() && !is_slash(rest[end])) ++end;
            OVRA_TRY(auto ok, parse_authority(url, rest.substr(0, end), special));
            (void)ok;
            auto path = rest.substr(end);
            if (special || !path.empty()) parse_path(url, strip_slash(path, special), special);
        } else if (rest.starts_with("/")) {
            // Without "//" a non-special URL has no host; its path still begins after the slash.
            parse_path(url, rest.substr(1), special);
        } else {
            // Anything else, such as "mailto:a@b", keeps the rest as one opaque path in which only
            // controls and non-ASCII bytes are encoded.
            url.m_opaque_path = encoded(rest, EncodeSet::C0Control);
        }

        if (query) url.m_query = encoded(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        return url;
    }

private:
    // Drops at most one leading separator, because parse_path expects the path after its slash.
    static std::string_view strip_slash(std::string_view path, bool special) {
        if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) path.remove_prefix(1);
        return path;
    }

    // Returns true only so OVRA_TRY can carry a failure; callers ignore the value.
    static Result<bool> parse_authority(Url& url, std::string_view authority, bool special) {
        // The last "@" ends the userinfo, so "a@b@host" has the user "a%40b" and the host "host";
        // the userinfo splits at its first ":".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (authority.empty()) return fail(std::string(kEmptyHost));
            auto colon = userinfo.find(':');
            url.m_username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
            if (colon != std::string_view::npos) {
                url.m_password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
            }
        }
        bool inside_brackets = false;
        std::size_t colon = std::string_view::npos;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            // Colons inside brackets belong to an IPv6 host, so the port colon is the first one
            // outside them.
            if (authority[k] == '[') inside_brackets = true;
            if (authority[k] == ']') inside_brackets = false;
            if (authority[k] == ':' && !inside_brackets) {
                colon = k;
                break;
            }
        }
        auto host = authority.substr(0, colon);
        if (host.empty()) {
            if (special || colon != std::string_view::npos) return fail(std::string(kEmptyHost));
            url.m_host_kind = Url::HostKind::Empty;
        } else {
            OVRA_TRY(auto parsed, parse_host_text(host, special));
            url.m_host_kind = parsed.kind;
            url.m_host = std::move(parsed.text);
        }
        if (colon != std::string_view::npos) {
            auto port_text = authority.substr(colon + 1);
            if (!port_text.empty()) {
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return fail(std::string(kInvalidPort));
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    // Checking after each digit keeps the value bounded, so "99999" fails at its
                    // fifth digit.
                    if (port > 65535) return fail(std::string(kInvalidPort));
                }
                if (default_port(url.m_scheme) != port) url.m_port = static_cast<std::uint16_t>(port);
            }
        }
        return true;
    }

    // The path after its leading slash: segments with "." and ".." resolved.
    static void parse_path(Url& url, std::string_view path, bool special) {
        bool is_file = url.m_scheme == "file";
        std::size_t start = 0;
        while (true) {
            std::size_t end = start;
            while (end < path.size() && !(path[end] == '/' || (special && path[end] == '\\'))) ++end;
            auto segment = path.substr(start, end - start);
            bool at_end = end >= path.size();
            // ".." removes the last segment, and at the end it adds an empty one so the trailing
            // slash stays: "a/b/../c" gives "/a/c" and "a/.." gives "/".
            if (is_double_dot(segment)) {
                bool keep_drive =
                    is_file && url.m_path.size() == 1 && is_normalized_windows_drive_letter(url.m_path[0]);
                if (!url.m_path.empty() && !keep_drive) url.m_path.pop_back();
                if (at_end) url.m_path.emplace_back();
            } else if (is_single_dot(segment)) {
                // "." is skipped, adding an empty segment only at the end: "a/." gives "/a/".
                if (at_end) url.m_path.emplace_back();
            } else {
                std::string text = encoded(segment, EncodeSet::Path);
                // Only the first segment of a file path is normalized, turning "c|" into "c:".
                if (is_file && url.m_path.empty() && is_windows_drive_letter(text)) text[1] = ':';
                url.m_path.push_back(std::move(text));
            }
            if (at_end) return;
            start = end + 1;
        }
    }
};

Result<Url> Url::parse(std::string_view input) {
    return Parser::parse(input);
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

// Host kind None means no host, while an Empty kind yields an empty string.
std::optional<std::string> Url::host() const {
    if (m_host_kind == HostKind::None) return std::nullopt;
    return m_host;
}

// The explicit port, else the scheme's default: 443 for "https", none for "file".
std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (m_port) return m_port;
    return default_port(m_scheme);
}

// Each segment is written after a "/", so [""] prints "/" and no segments print nothing.
std::string Url::path() const {
    if (m_opaque_path) return *m_opaque_path;
    std::string out;
    for (const auto& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::origin() const {
    if (!is_special() || m_scheme == "file") return "null";
    std::string out = m_scheme + "://" + m_host;
    if (m_port) out += ":" + std::to_string(*m_port);
    return out;
}

std::string Url::to_string() const {
    std::string out = m_scheme + ":";
    if (m_host_kind != HostKind::None) {
        out += "//";
        // Credentials appear when either part is non-empty; an empty user with a password prints
        // ":pw@".
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += '@';
        }
        out += m_host;
        if (m_port) out += ":" + std::to_string(*m_port);
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Keeps "foo:/.//x" from reading as a URL whose host is "x".
        out += "/.";
    }
    out += path();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

Result<void> Url::set_host(std::string_view host) {
    // A URL with an opaque path, such as "mailto:a@b", cannot take a host.
    if (m_opaque_path) return fail(std::string(kNoHostToSet));
    bool special = is_special();
    if (host.empty()) {
        // Clearing the host is refused for special schemes other than file.
        if (special && m_scheme != "file") return fail(std::string(kEmptyHost));
        m_host_kind = HostKind::Empty;
        m_host.clear();
        return {};
    }
    OVRA_TRY(auto parsed, parse_host_text(host, special));
    // "localhost" on a file URL clears the host, as it does when parsing.
    if (m_scheme == "file" && parsed.text == "localhost") {
        m_host_kind = HostKind::Empty;
        m_host.clear();
        return {};
    }
    m_host_kind = parsed.kind;
    m_host = std::move(parsed.text);
    return {};
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (fragment) {
        m_fragment = encoded(*fragment, EncodeSet::Fragment);
    } else {
        m_fragment.reset();
    }
}

void Url::set_query(std::optional<std::string_view> query) {
    if (query) {
        // The encode set follows the scheme, as in parse, so "'" is encoded only for special
        // schemes.
        m_query = encoded(*query, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    } else {
        m_query.reset();
    }
}

// Parses a host on its own with the special-scheme rules and returns canonical text, such as
// "[::1]" for "[0:0::1]" or "example.com" for "EXAMPLE.com".
Result<std::string> parse_host(std::string_view input) {
    if (input.empty()) return fail(std::string(kEmptyHost));
    OVRA_TRY(auto parsed, parse_host_text(input, true));
    return std::move(parsed.text);
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view piece) {
        std::string plus(piece);
        // "+" becomes a space before percent-decoding, so "%2B" still yields a literal "+".
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return percent_decode(plus);
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces from "&&" are skipped, and a piece without "=" gets an empty value:
        // "a=1+2&&b" gives ("a", "1 2") and ("b", "").
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        // Only the first "=" splits, so "k=a=b" has the value "a=b".
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

}  // namespace ovra::url
