/*
 * Parses URLs with GLib's GUri to compare origins and to shorten URLs for display. Each helper
 * parses afresh, keeping percent-encoding as written, and the parsed URI is released through
 * UriPtr.
 */
#include "app/origin.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace ovra::app {

namespace {

// -1 means the scheme has no known default, so an origin without an explicit port keeps -1.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

struct UriDeleter {
    void operator()(GUri* uri) const {
        if (uri) g_uri_unref(uri);
    }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse(std::string_view url, GError** error = nullptr) {
    std::string text(url);
    return UriPtr(g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                              error));
}

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string Origin::serialize() const {
    std::string out = scheme + "://" + host;
    if (port != -1 && port != default_port(scheme)) out += ":" + std::to_string(port);
    return out;
}

std::optional<Origin> origin_of(std::string_view url) {
    auto uri = parse(url);
    if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get())) return std::nullopt;
    Origin origin;
    origin.scheme = lower(g_uri_get_scheme(uri.get()));
    origin.host = lower(g_uri_get_host(uri.get()));
    origin.port = g_uri_get_port(uri.get());
    if (origin.port == -1) origin.port = default_port(origin.scheme);
    return origin;
}

std::optional<std::string> url_parse_error(std::string_view url) {
    GError* error = nullptr;
    auto uri = parse(url, &error);
    if (uri) return std::nullopt;
    // The message is copied out before the GError is freed.
    std::string text = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return text;
}

std::string url_path(std::string_view url) {
    auto uri = parse(url);
    if (!uri) return "";
    std::string path = g_uri_get_path(uri.get());
    std::string scheme = g_uri_get_scheme(uri.get());
    if (path.empty() && (scheme == "http" || scheme == "https")) path = "/";
    return path;
}

std::string url_for_log(std::string_view url) {
    auto uri = parse(url);
    if (!uri) return "invalid URL";
    std::string out = g_uri_get_scheme(uri.get());
    // Only scheme and host are kept; the path, query, fragment and any user info never reach the
    // log.
    if (g_uri_get_host(uri.get()) && *g_uri_get_host(uri.get())) out += std::string("://") + g_uri_get_host(uri.get());
    return out;
}

}  // namespace ovra::app
