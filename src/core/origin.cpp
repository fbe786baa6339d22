/*
 * Wraps the URL parser to derive tuple origins and the short texts used in checks and logs. Each
 * helper parses its input afresh. origin_of fills in the scheme's known default port, and
 * serialize drops that port again when it matches.
 */
#include "core/origin.hpp"

#include "common/url.hpp"

namespace ovra::core {

std::string Origin::serialize() const {
    std::string out = scheme + "://" + host;
    auto known = url::default_port(scheme);
    if (port != -1 && (!known || *known != port)) out += ":" + std::to_string(port);
    return out;
}

std::optional<Origin> origin_of(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::nullopt;
    auto host = parsed->host();
    // An empty host is treated the same as no host, so no origin is built.
    if (!host || host->empty()) return std::nullopt;
    Origin origin;
    origin.scheme = parsed->scheme();
    origin.host = *host;
    auto port = parsed->port_or_known_default();
    origin.port = port ? *port : -1;
    return origin;
}

std::optional<std::string> url_parse_error(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (parsed) return std::nullopt;
    return parsed.error().message;
}

std::string url_path(std::string_view text) {
    auto parsed = url::Url::parse(text);
    return parsed ? parsed->path() : std::string();
}

std::string url_for_log(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return "invalid URL";
    auto host = parsed->host();
    if (host && !host->empty()) return parsed->scheme() + "://" + *host;
    return parsed->scheme();
}

}  // namespace ovra::core
