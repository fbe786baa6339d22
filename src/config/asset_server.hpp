#pragma once

// Answers requests of the shell's local-page scheme ("ovra://localhost/…") from the asset table.

#include "config/app_context.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::config {

struct LocalResponse {
    int status = 200;
    std::string mime_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// `path` as in the URL, still percent-encoded ("/login.html", "/settings", "/"). Tries the
// path, then path + ".html", path + "/index.html", then the placeholder "/index.html", so an
// unknown path gets the placeholder page. Pages carry "Content-Security-Policy" with the
// script hashes; every response carries its Content-Type. Any thread.
LocalResponse serve_local_asset(const AppContext& context, std::string_view path);

// The policy a local page is served with: the context's directives joined, with the table's
// script hashes added to "script-src".
std::string content_security_policy(const AppContext& context, std::string_view page_path);

}  // namespace ovra::config
