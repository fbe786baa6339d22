#pragma once

// The connector's requests through the app's HTTP client: the reply's head, the two headers a
// call uses, and the body read up to the request's cap. Each caller states its policy.

#include "http/http_client.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::tools::connectors::luminance {

// The connector's settings for its requests, made with the connector.
struct HttpOptions {
    // From the start of sending until the whole body has been read.
    runtime::Duration timeout = std::chrono::seconds(60);
    // Tests only: "host:port:address:port" pairs that send an instance's requests to a
    // loopback stub, and the stub's certificate authority. The product never sets them.
    std::vector<std::string> connect_to;
    std::optional<std::filesystem::path> ca_file;
};

struct HttpRequest {
    std::string method;
    std::string url;
    // Never logged: they carry the bearer token or the client secret.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Redirects, protocols, the body's cap and the time limits of this request.
    http::Policy policy;
    // Reading stops at once for this status; its body is not needed.
    std::optional<long> skip_body_for_status;
};

struct HttpResponse {
    enum class BodyOutcome { Complete, TooLarge, Failed };

    long status = 0;
    // Only when the value is visible ASCII (spaces and tabs allowed).
    std::optional<std::string> content_type;
    std::optional<std::string> content_disposition;
    std::string body;
    BodyOutcome body_outcome = BodyOutcome::Complete;
    std::string body_error;  // the client's text when the body could not be read
};

// The test hooks of `options` on a policy.
http::Policy with_test_hooks(http::Policy policy, const HttpOptions& options);

// The response once its head arrived, or the client's error text when sending or receiving the
// head failed (time-out included). Dropping the task aborts the transfer.
runtime::Task<std::expected<HttpResponse, std::string>> send_http(HttpRequest request);

}  // namespace ovra::tools::connectors::luminance
