#include "tools/connectors/luminance/http_client.hpp"

#include <memory>
#include <mutex>

namespace ovra::tools::connectors::luminance {

namespace {

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string> visible_header(const http::Response& head, std::string_view name) {
    auto value = head.header(name);
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return value;
}

// What the head hook and the body sink saw; the hook runs on the HTTP client's transfer thread,
// the sink on the blocking pool, while the caller waits.
struct Received {
    std::mutex mutex;
    bool head_seen = false;
    HttpResponse response;
};

void take_head(Received& received, const http::Response& head) {
    if (received.head_seen) return;
    received.head_seen = true;
    received.response.status = head.status;
    received.response.content_type = visible_header(head, "content-type");
    received.response.content_disposition = visible_header(head, "content-disposition");
}

}  // namespace

http::Policy with_test_hooks(http::Policy policy, const HttpOptions& options) {
    policy.connect_to = options.connect_to;
    policy.ca_file = options.ca_file;
    return policy;
}

runtime::Task<std::expected<HttpResponse, std::string>> send_http(HttpRequest request) {
    auto received = std::make_shared<Received>();
    std::optional<long> skip = request.skip_body_for_status;
    http::Request out;
    out.method = std::move(request.method);
    out.url = std::move(request.url);
    out.headers = std::move(request.headers);
    // Sending the body at once beats a round trip for "100 Continue".
    out.headers.emplace_back("Expect", "");
    out.body = std::move(request.body);
    out.policy = std::move(request.policy);
    // Decided at the head: a body that is not needed may be slow to come, or never come at all.
    out.on_head = [received, skip](const http::Response& head) {
        std::lock_guard lock(received->mutex);
        take_head(*received, head);
        return skip && head.status == *skip ? http::Flow::stop : http::Flow::go_on;
    };
    auto sink = [received](const http::Response&, std::string_view chunk) {
        std::lock_guard lock(received->mutex);
        received->response.body.append(chunk);
        return http::Flow::go_on;
    };
    auto sending = http::send_streaming(std::move(out), std::move(sink));
    auto sent = co_await std::move(sending);

    std::lock_guard lock(received->mutex);
    if (sent) co_return std::move(received->response);
    // Failing before the head is a failed request; after it, only the body is lost.
    if (!received->head_seen) co_return std::unexpected(std::move(sent.error().text));
    received->response.body_outcome = sent.error().kind == http::Error::Kind::too_large
                                          ? HttpResponse::BodyOutcome::TooLarge
                                          : HttpResponse::BodyOutcome::Failed;
    received->response.body_error = std::move(sent.error().text);
    co_return std::move(received->response);
}

}  // namespace ovra::tools::connectors::luminance
