#pragma once

// The HTTP side of the OAuth support: metadata discovery, client registration and token
// requests, through the app's HTTP client. A request follows no redirect unless it asks to, and
// then only over https or on loopback, never down from https to http: a token request that got
// redirected must not carry the code, the verifier or a secret anywhere else.

#include "http/http_client.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::tools::oauth {

struct OAuthHttpOptions {
    // The whole exchange, connection included.
    runtime::Duration timeout = std::chrono::seconds(30);
};

struct OAuthHttpRequest {
    std::string method = "GET";
    std::string url;
    // Never logged: token requests carry secrets.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Only discovery GETs ask for this.
    bool follow_redirects = false;
};

using OAuthHttpResponse = http::Response;

// The response, or the client's error text when no response arrived. A User-Agent of
// "Ovra-Desktop/{version}" is added unless the request has one.
runtime::Task<std::expected<OAuthHttpResponse, std::string>> send_oauth_http(OAuthHttpOptions options,
                                                                             OAuthHttpRequest request);

using http::form_encode;

}  // namespace ovra::tools::oauth
