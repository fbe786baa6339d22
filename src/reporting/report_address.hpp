#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace ovra::reporting {

// A report address (the protocol's DSN), "{scheme}://{key}@{host}[:{port}]{path}/{project}",
// and what the protocol derives from it.
struct ReportAddress {
    std::string text;       // as given
    std::string scheme;     // "https" ("http" only for loopback test endpoints)
    std::string key;        // public key
    std::string authority;  // host and optional ":port"
    std::string path;       // without the project, no trailing "/"
    std::string project;    // decimal

    // "{scheme}://{authority}{path}/api/{project}/envelope/"
    std::string envelope_url() const;
    // The X-Sentry-Auth header's value for a client named `client` ("ovra-desktop/0.5.11").
    std::string auth_header(std::string_view client) const;

    // Error text: "invalid report address".
    static Result<ReportAddress> parse(std::string_view text);
};

// The app's report address for a key and the service's host:
// "https://{key}@{host}/api/core/v4/reports/sentry/99".
std::string report_address_text(std::string_view key, std::string_view host);

}  // namespace ovra::reporting
