#pragma once

// A small parser for absolute http and https URLs following the WHATWG rules for special
// schemes, enough to normalise links and name a destination's host. Anything it cannot read
// with certainty is refused, which makes the callers ask rather than wave a call through.

#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools {

struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string userinfo;  // "user:pass" as serialised, or empty
    std::string host;      // lower-case domain, dotted IPv4 or bracketed IPv6
    std::string port;      // empty when default or absent
    std::string path;      // starts with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Without the fragment.
    std::string serialize_without_fragment() const;
};

std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace ovra::tools
