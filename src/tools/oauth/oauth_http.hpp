#pragma once

// The HTTP side of the OAuth support: metadata discovery, client registration and token
// requests. Requests run through libcurl on the blocking pool; dropping the task aborts one.

#include "runtime/task.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
    bool follow_redirects = true;
};

struct OAuthHttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
};

// The response, or the client's error text when no response arrived. A User-Agent of
// "Ovra-Desktop/{version}" is added unless the request has one.
runtime::Task<std::expected<OAuthHttpResponse, std::string>> send_oauth_http(OAuthHttpOptions options,
                                                                             OAuthHttpRequest request);

// application/x-www-form-urlencoded pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace ovra::tools::oauth
