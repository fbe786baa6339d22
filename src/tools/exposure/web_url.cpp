/*
 * Parses text as an absolute http or https URL and serialises it without its fragment, so
 * differently written forms of one address give the same string (for example an upper-case host, a
 * default port or dot segments). parse_web_url trims the input, checks the scheme, and splits the
 * authority into userinfo, host and port. It then normalises the path and splits off the query and
 * fragment. parse_host lower-cases a name and sends one that ends in a number through the IPv4
 * parser. Any rejected part makes the whole parse return nothing.
 */
#include "tools/exposure/web_url.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

namespace ovra::tools {
namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

char hex_digit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

void percent_encode_into(std::string& out, unsigned char c) {
    out += '%';
    out += hex_digit(c >> 4);
    out += hex_digit(c);
}

// Percent-encodes bytes outside printable ASCII and the ones the given set adds.
std::string encode(std::string_view text, std::string_view extra) {
    // Example with the userinfo set: "a b@c" becomes "a%20b%40c". '%' is in none of the sets, so
    // an existing escape is not encoded twice.
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
            percent_encode_into(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a '%' followed by two hex digits is decoded: "%41" becomes "A", while "%4" at the end and
// "%zz" are copied as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // "010" reads as octal 8 and "0x1F" as 31, while "08" fails. "0x" alone reads as 0 because no
    // digits follow, and a single "0" stays decimal.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Stopping once 32 bits are exceeded also keeps value * radix from overflowing 64 bits on
        // a long run of digits.
        if (value > 0xFFFFFFFFull) return value;  // too large; the caller refuses it
    }
    return value;
}

// Empty parts are kept: "a..b." gives "a", "", "b", "", and an empty host gives one empty part, so
// the result is never empty.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a host goes to parse_ipv4. After one trailing empty label is dropped, the last
// label must be all decimal digits or a valid 0x number. "example.com" stays a name, while
// "a.0x10" goes to parse_ipv4 and fails there.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// The WHATWG IPv4 parser; nothing on failure.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.front() == '[') {
        // Bracketed IPv6: accepted as written (lower-cased) when it holds only address characters.
        if (raw.size() < 3 || raw.back() != ']') return std::nullopt;
        std::string out = "[";
        for (char c : raw.substr(1, raw.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out + "]";
    }
    // The character checks run after decoding, so an encoded forbidden byte is refused too, as is
    // a '%' left over by decoding, as in "%2541".
    std::string host = percent_decode(raw);
    for (unsigned char c : host) {
        // Internationalised names would need IDNA processing; refuse them rather than guess.
        if (c >= 0x80 || c <= 0x20 || c == 0x7F) return std::nullopt;
        if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
    }
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

// Resolves "." and ".." segments of a path that starts with "/".
std::string normalize_path(std::string_view path) {
    // Expects path[0] to be '/'. Dot segments match case-insensitively in plain or %2e form, ".."
    // at the root is dropped, empty segments from "//" are kept, and a dot segment at the end
    // leaves a trailing slash. So "/a/b/../c/." gives "/a/c/" and "/.." gives "/".
    std::vector<std::string> segments;
    std::size_t start = 1;
    bool trailing_slash = false;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string segment(path.substr(start, i - start));
        std::string lowered = segment;
        for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool last = i == path.size();
        if (lowered == "." || lowered == "%2e") {
            trailing_slash = last;
        } else if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
            if (!segments.empty()) segments.pop_back();
            trailing_slash = last;
        } else {
            segments.push_back(std::move(segment));
            trailing_slash = false;
        }
        start = i + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (trailing_slash || out.empty()) out += "/";
    return out;
}

}  // namespace

std::string WebUrl::serialize_without_fragment() const {
    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    WebUrl url;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c))) return std::nullopt;
        url.scheme += static_cast<char>(std::tolower(c));
    }
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

    // Any run of slashes or backslashes after the scheme is skipped, so "http:example.com" and
    // "http:/example.com" also take example.com as the authority.
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // Userinfo ends at the last '@', so any earlier '@' stays in the user name as %40. The
    // password starts at the first ':' and an empty one is dropped, so "a@b:pw@host" gives
    // "a%40b:pw".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::string_view user = info;
        std::string_view password;
        bool has_password = false;
        if (auto c = info.find(':'); c != std::string_view::npos) {
            user = info.substr(0, c);
            password = info.substr(c + 1);
            has_password = true;
        }
        constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
        url.userinfo = encode(user, kUserinfoSet);
        if (has_password && !password.empty()) url.userinfo += ":" + encode(password, kUserinfoSet);
    }

    std::string_view host_part = authority;
    std::string_view port_part;
    bool has_port = false;
    // A bracketed host contains colons itself, so its port colon is the first one after ']';
    // otherwise it is the last ':'. An empty port, as in "host:", is ignored.
    std::size_t port_colon =
        !authority.empty() && authority.front() == '[' ? authority.find(':', authority.find(']')) : authority.rfind(':');
    if (port_colon != std::string_view::npos) {
        host_part = authority.substr(0, port_colon);
        port_part = authority.substr(port_colon + 1);
        has_port = true;
    }
    auto host = parse_host(host_part);
    if (!host || host->empty()) return std::nullopt;
    url.host = std::move(*host);
    if (has_port && !port_part.empty()) {
        std::uint32_t port = 0;
        for (char c : port_part) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::nullopt;
        }
        bool is_default = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
        if (!is_default) url.port = std::to_string(port);
    }

    std::string_view path = rest;
    std::string_view after;
    if (auto mark = rest.find_first_of("?#"); mark != std::string_view::npos) {
        path = rest.substr(0, mark);
        after = rest.substr(mark);
    }
    // An empty path becomes "/". Dot segments are resolved after encoding, which leaves '%' and
    // '.' untouched, so the %2e forms are still recognised.
    std::string slashed(path);
    for (auto& c : slashed)
        if (c == '\\') c = '/';
    if (slashed.empty() || slashed.front() != '/') slashed.insert(slashed.begin(), '/');
    url.path = normalize_path(encode(slashed, " \"#<>?`{}"));

    // The query runs to the first '#' and its encode set adds the single quote; a bare "?" gives
    // an empty query. The fragment is kept unencoded and is never serialised.
    if (!after.empty() && after.front() == '?') {
        auto hash = after.find('#');
        url.query = encode(after.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                           " \"#<>'");
        after = hash == std::string_view::npos ? std::string_view() : after.substr(hash);
    }
    if (!after.empty() && after.front() == '#') url.fragment = std::string(after.substr(1));
    return url;
}

}  // namespace ovra::tools
