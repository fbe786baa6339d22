#pragma once

// The HTTP side of the OAuth support: metadata discovery, client registration and token
// requests, through the app's HTTP client. Requests go over https or to loopback only, unless
// they are for the MCP server's own address. A request follows no redirect unless it asks to,
// and never down from https to http: a token request that got redirected must not carry the
// code, the verifier or a secret anywhere else.

#include "common/url.hpp"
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
    // Tests only: "host:port:address:port" pairs that send a named host's requests to a
    // loopback peer.
    std::vector<std::string> connect_to;
};

struct OAuthHttpRequest {
    std::string method = "GET";
    std::string url;
    // Never logged: token requests carry secrets.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Only discovery GETs ask for this.
    bool follow_redirects = false;
    // Plain http off loopback too. Only for what goes to the MCP server's own origin: its address
    // is the user's choice, as it is for the transport. Codes, tokens and secrets never take it.
    bool allow_http = false;
};

using OAuthHttpResponse = http::Response;

// The response, or the client's error text when no response arrived. A User-Agent of
// "Ovra-Desktop/{version}" is added unless the request has one.
runtime::Task<std::expected<OAuthHttpResponse, std::string>> send_oauth_http(OAuthHttpOptions options,
                                                                             OAuthHttpRequest request);

using http::form_encode;

// 127.0.0.0/8, ::1 or "localhost" in any case: where plain http stays on this machine.
bool is_loopback_host(const url::Url& u);

}  // namespace ovra::tools::oauth
