/*
 * Turns an OAuth request into a request for the app's HTTP client and awaits the answer. The
 * transport policy comes from the request's flags and the options, and a failed send comes back as
 * its error text. A second function decides whether a parsed URL's host is this machine's loopback
 * interface.
 */
#include "tools/oauth/oauth_http.hpp"

#include "common/http_text.hpp"
#include "core/app_info.hpp"

#include <algorithm>

namespace ovra::tools::oauth {

runtime::Task<std::expected<OAuthHttpResponse, std::string>> send_oauth_http(OAuthHttpOptions options,
                                                                             OAuthHttpRequest request) {
    http::Request out;
    out.method = std::move(request.method);
    out.url = std::move(request.url);
    out.headers = std::move(request.headers);
    out.body = std::move(request.body);
    // Header names compare without regard to ASCII case, so a caller's "user-agent" or
    // "USER-AGENT" stops the default from being added as a second header.
    bool has_agent = std::any_of(out.headers.begin(), out.headers.end(), [](const auto& header) {
        return http_text::ascii_iequals(header.first, "user-agent");
    });
    if (!has_agent) out.headers.emplace_back("User-Agent", "Ovra-Desktop/" + std::string(core::kVersion));
    out.policy.allow_http = request.allow_http;
    out.policy.connect_to = std::move(options.connect_to);
    out.policy.redirects = request.follow_redirects ? http::Redirects::follow : http::Redirects::none;
    // The body cap is 4 * 1024 * 1024 = 4,194,304 bytes. The one timeout bounds both connecting
    // and the whole exchange.
    out.policy.body_cap = 4 * 1024 * 1024;
    out.policy.connect_timeout = options.timeout;
    out.policy.timeout = options.timeout;
    auto sending = http::send(std::move(out));
    auto sent = co_await std::move(sending);
    // A failed send keeps only the error's text, to fit the string error of the return type.
    if (!sent) co_return std::unexpected(std::move(sent.error().text));
    co_return std::move(*sent);
}

bool is_loopback_host(const url::Url& u) {
    auto host = u.host();
    if (!host) return false;
    switch (u.host_kind()) {
        case url::Url::HostKind::Ipv4:
            return host->starts_with("127.");
        case url::Url::HostKind::Ipv6:
            // An IPv6 host is compared in its bracketed text form, so only "[::1]" itself matches.
            return *host == "[::1]";
        case url::Url::HostKind::Domain:
            return *host == "localhost";  // the parser lower-cases domains
        default:
            return false;
    }
}

}  // namespace ovra::tools::oauth
