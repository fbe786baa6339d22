/*
 * Splits a report address into scheme, key, authority, path and project, and builds the envelope
 * URL and the auth header from those parts. parse rejects anything outside that shape with one
 * error text.
 */
#include "reporting/report_address.hpp"

#include "common/url.hpp"

#include <algorithm>
#include <cctype>

namespace ovra::reporting {

namespace {

// Applies a ctype test such as std::isdigit to each byte. Each byte is cast to unsigned char
// first, so bytes above 127 are never passed as negative values. Empty text passes.
bool all_of(std::string_view text, int (*test)(int)) {
    return std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string ReportAddress::envelope_url() const {
    return scheme + "://" + authority + path + "/api/" + project + "/envelope/";
}

std::string ReportAddress::auth_header(std::string_view client) const {
    return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + key;
}

Result<ReportAddress> ReportAddress::parse(std::string_view text) {
    auto invalid = [] { return fail("invalid report address"); };
    auto url = url::Url::parse(text);
    if (!url) return invalid();
    ReportAddress out;
    out.text = std::string(text);
    out.scheme = std::string(url->scheme());
    if (out.scheme != "https" && out.scheme != "http") return invalid();
    // The key sits in the user part; a secret after ":" is not part of the protocol any more.
    out.key = std::string(url->username());
    auto host = url->host();
    if (out.key.empty() || !host || host->empty() || !url->password().empty()) return invalid();
    out.authority = *host;
    if (auto port = url->port()) out.authority += ":" + std::to_string(*port);
    if (url->query() || url->fragment()) return invalid();
    std::string path(url->path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Trailing slashes are already stripped, so for the path "/a/b/99/" the cut falls before "99".
    // That gives project "99" and path "/a/b". A path with no slash at all is rejected.
    auto cut = path.rfind('/');
    if (cut == std::string::npos) return invalid();
    out.project = path.substr(cut + 1);
    out.path = path.substr(0, cut);
    if (out.project.empty() || !all_of(out.project, std::isdigit)) return invalid();
    return out;
}

std::string report_address_text(std::string_view key, std::string_view host) {
    return "https://" + std::string(key) + "@" + std::string(host) + "/api/core/v4/reports/sentry/99";
}

}  // namespace ovra::reporting
