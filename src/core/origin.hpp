#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::core {

// A tuple origin: scheme, host and port (the explicit one, or the scheme's default).
struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
    bool operator==(const Origin&) const = default;
    // "scheme://host" plus ":port" when it is not the scheme's default.
    std::string serialize() const;
};

// Nothing for a text that does not parse as an absolute URL or has no host.
std::optional<Origin> origin_of(std::string_view url);
// Whether the text parses as an absolute URL; the parser's message otherwise.
std::optional<std::string> url_parse_error(std::string_view url);
// The URL's path ("/" for an origin-only http(s) URL); empty when it does not parse.
std::string url_path(std::string_view url);
// The log form of a URL: "scheme://host", or the scheme alone when there is no host.
std::string url_for_log(std::string_view url);

}  // namespace ovra::core
