/*
 * Answers local-page requests from the asset table. The path is percent-decoded and trimmed, then
 * tried as a file, as a page and as a directory index. The match is returned with its decompressed
 * body and a Content-Type chosen by suffix. HTML pages also get a Content-Security-Policy made of
 * the context's directives plus the table's script hashes.
 */
#include "config/asset_server.hpp"

#include <array>

namespace ovra::config {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are; the result only ever names a table entry.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%': "%41" becomes "A", while "%4G" or a
        // trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view mime_type_of(std::string_view path) {
    struct Row {
        std::string_view extension, mime;
    };
    static constexpr std::array<Row, 8> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    }};
    // Suffixes are compared case-sensitively and the first match wins, so "logo.PNG" gets
    // application/octet-stream.
    for (const auto& row : kTypes)
        if (path.ends_with(row.extension)) return row.mime;
    return "application/octet-stream";
}

}  // namespace

std::string content_security_policy(const AppContext& context, std::string_view page_path) {
    std::string policy;
    // Directives come out in std::map key order: {"default-src": "'self'", "script-src": "'self'"}
    // with one hash h gives "default-src 'self'; script-src 'self' h". Only a directive named
    // exactly "script-src" gets the hashes.
    for (const auto& [directive, sources] : context.config.content_security_policy) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
        policy += ' ';
        policy += sources;
        if (directive == "script-src" && context.assets) {
            for (const auto& hash : context.assets->script_hashes(page_path)) {
                policy += ' ';
                policy += hash;
            }
        }
    }
    return policy;
}

LocalResponse serve_local_asset(const AppContext& context, std::string_view path) {
    // Example: "/settings/" becomes "settings", so "settings", "settings.html" and
    // "settings/index.html" are tried in turn; "/" becomes "index.html".
    std::string name = percent_decode(path);
    if (name.starts_with('/')) name.erase(0, 1);
    if (name.ends_with('/')) name.pop_back();
    if (name.empty()) name = "index.html";

    LocalResponse response;
    if (!context.assets) {
        response.status = 404;
        response.mime_type = "text/plain";
        return response;
    }
    const AssetTable& assets = *context.assets;
    std::string found = "/index.html";
    // Candidates lack the leading slash, which contains() adds itself; found is given one so the
    // suffix checks and the policy see the table's form of the path.
    for (std::string candidate : {name, name + ".html", name + "/index.html"}) {
        if (assets.contains(candidate)) {
            found = "/" + candidate;
            break;
        }
    }
    auto body = assets.get(found);
    if (!body) {
        response.status = 404;
        response.mime_type = "text/plain";
        return response;
    }
    response.body = std::move(*body);
    response.mime_type = std::string(mime_type_of(found));
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kLocalOrigin));
    if (found.ends_with(".html"))
        response.headers.emplace_back("Content-Security-Policy", content_security_policy(context, found));
    return response;
}

}  // namespace ovra::config
