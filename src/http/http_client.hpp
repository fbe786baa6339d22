#pragma once

// The app's one HTTP client. Every request states its policy: whether redirects are followed,
// whether plain http is allowed, how large a body may grow and how long the exchange may take.
// Every transfer of the process runs through libcurl on one thread of the client's own, so a
// transfer that waits on its server costs a socket and no thread: however many streams servers
// hold open, they hold up no other request. The caller's callbacks run in its own task, never
// on that thread. Dropping the task cuts its transfer at once. Connections are kept for reuse.

#include "http/sse.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Redirects { none, follow };

struct Policy {
    // A 3xx answer is returned as it is unless the caller asks to follow. A followed redirect
    // never goes from https to http, every hop obeys the protocol rule below, and the
    // Authorization and Cookie headers are not carried to another origin.
    Redirects redirects = Redirects::none;
    int max_redirects = 10;
    // https only; plain http when this is set or the host is loopback (127.0.0.0/8, ::1,
    // localhost).
    bool allow_http = false;
    // Past this many body bytes the request fails with `too_large`. An event stream's events
    // are bounded by `event_cap` instead.
    std::size_t body_cap = 4 * 1024 * 1024;
    runtime::Duration connect_timeout = std::chrono::seconds(30);
    // The whole exchange, all hops included, counted from the moment the request's task starts;
    // zero means none (long-lived streams).
    runtime::Duration timeout = std::chrono::seconds(30);
    // After an event callback said Flow::done: how long the rest of the answer may take to end
    // by itself. One that ends keeps its connection for the next request; past it, it is cut.
    runtime::Duration drain = runtime::Duration::zero();
    // Tests only: a certificate authority to trust, and "host:port:address:port" pairs that send
    // a named host's requests to a loopback stub.
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> connect_to;
};

struct Response;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given, never logged (they may carry secrets). An empty value removes a header
    // the library would add by itself. No User-Agent is added.
    Headers headers;
    std::optional<std::string> body;
    Policy policy;
    // Called once the final answer's head is complete, before any of its body, on the transfer
    // thread that every transfer shares (the caller's for send_blocking): it must answer from the
    // head alone, at once, without blocking, and it is dropped there too, so it holds nothing whose
    // end waits. Never called for a redirect that is followed nor for an interim 1xx head.
    // Returning anything but Flow::go_on ends the transfer at once, without an error: the
    // response has `stopped` set, the status and headers, and no body.
    std::function<Flow(const Response& head)> on_head;
};

struct Response {
    long status = 0;
    // The final response's headers, names lower-cased, in arrival order.
    Headers headers;
    // Empty for the streaming forms, which hand the body to their callback.
    std::string body;
    // The URL of the last hop.
    std::string effective_url;
    // A sink or event callback ended the transfer.
    bool stopped = false;
    // send_events: the body was read as events; the stream's resume point and retry delay.
    bool event_stream = false;
    std::optional<std::string> last_event_id;
    std::optional<std::uint64_t> retry_ms;

    // The first header of that name; `name` in lower case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Error {
    enum class Kind { connect, timeout, too_large, policy, cancelled, other };
    Kind kind = Kind::other;
    // The library's text ("response too large", "event too large" and the policy's own texts
    // for ours), without the system's error text.
    std::string text;
    long os_errno = 0;
    // The final answer's status and headers when they had arrived before the failure (a body
    // cut short, too large or too slow), its body empty: the status still says what the server
    // meant.
    std::optional<Response> head;
};

template <class T>
using Result = std::expected<T, Error>;

// A transfer thread or handle that cannot be made fails its request (Kind::other).

// What a transfer hands over ahead of a callback that falls behind, at most: past it the
// transfer pauses until the callback has taken what waits (plus the one read in hand).
inline constexpr std::size_t kMostHandedAhead = 1024 * 1024;

// The response with its body held in memory, at most `body_cap` bytes.
runtime::Task<Result<Response>> send(Request request);

// The body goes to `sink` chunk by chunk as it arrives, on the blocking pool (a sink may write a
// file), one call at a time; `head` holds the status and headers, its body stays empty.
// Returning anything but Flow::go_on ends the transfer at once, without an error. `body_cap`
// bounds the bytes handed to the sink. While the sink falls behind, the transfer pauses.
using BodySink = std::function<Flow(const Response& head, std::string_view chunk)>;
runtime::Task<Result<Response>> send_streaming(Request request, BodySink sink);

// A 2xx text/event-stream answer is parsed into events handed to `on_event` in the request's
// task, on the runtime (so the callback must not block); Flow::stop ends the stream at once,
// without an error. Flow::done completes the task at
// once with the response as it stands (`stopped` set) and hands the callback nothing more; the
// stream is read on for up to `drain` so the connection survives, and dropping the task then no
// longer cuts it. An event larger than `event_cap` bytes fails the request with `too_large`. Any
// other answer is held in the response's body under `body_cap`.
using EventSink = std::function<Flow(const Response& head, SseEvent event)>;
runtime::Task<Result<Response>> send_events(Request request, std::size_t event_cap, EventSink on_event);

// The buffered form run on the calling thread, which it blocks; never call it on a runtime
// worker. For senders with a thread of their own that must keep working while the runtime is
// down (crash and failure reports).
Result<Response> send_blocking(Request request);

// Whether the policy lets a request go to `url`, coming from `from` when it is a redirect; the
// refusal's text otherwise.
std::optional<Error> check_destination(std::string_view url, const Policy& policy,
                                       std::optional<std::string_view> from = std::nullopt);

// application/x-www-form-urlencoded pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace ovra::http
