#include "tools/connectors/mcp/client/http_transport.hpp"

#include "common/http_text.hpp"
#include "common/log.hpp"
#include "http/http_client.hpp"
#include "runtime/notify.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <variant>

namespace ovra::tools::connectors::mcp::client {

namespace {

bool is_answer_to(const json::Json& message, const json::Json& id) {
    return message.is_object() && !message.contains("method") && message.contains("id") && message["id"] == id;
}

}  // namespace

std::optional<std::string> header_name_problem(std::string_view name) {
    if (name.empty()) return "empty header name";
    static constexpr std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
    for (unsigned char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  kTokenExtras.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return "invalid HTTP header name";
    }
    return std::nullopt;
}

std::optional<std::string> header_value_problem(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "failed to parse header value";
    }
    return std::nullopt;
}

struct HttpTransport::State {
    HttpTransportOptions options;
    mutable std::mutex mutex;
    InboundHandlers handlers;
    std::string session_id;
    std::string protocol_version;
    bool closed = false;
    // Woken when the transport closes: running exchanges, an event stream held open among
    // them, stop at once.
    runtime::Notify closing;
    std::uint64_t open_generation = 0;
};

namespace {

// What one exchange has seen of the answer it waits for.
struct Seen {
    std::optional<json::Json> awaited_id;
    InboundHandlers handlers;
    bool saw_answer = false;
};

void deliver(Seen& seen, json::Json message) {
    if (seen.awaited_id && is_answer_to(message, *seen.awaited_id)) seen.saw_answer = true;
    if (seen.awaited_id && message.is_array()) {
        for (const auto& one : message)
            if (is_answer_to(one, *seen.awaited_id)) seen.saw_answer = true;
    }
    if (seen.handlers.on_message) seen.handlers.on_message(std::move(message));
}

// One JSON text of a body or an event. An answer that is not UTF-8 fails its request, which
// then counts as answered.
void deliver_text(Seen& seen, std::string_view text) {
    InboundHandlers handlers;
    handlers.on_message = [&seen](json::Json message) { deliver(seen, std::move(message)); };
    handlers.on_unreadable = [&seen](json::Json id) {
        if (seen.awaited_id && id == *seen.awaited_id) seen.saw_answer = true;
        if (seen.handlers.on_unreadable) seen.handlers.on_unreadable(std::move(id));
    };
    if (!deliver_message_text(handlers, text))
        log::get("ovra_lib::tools::connectors::mcp")->debug("ignoring a message that is not JSON-RPC");
}

http::Request request_for(const HttpTransport::State& state, std::string method, std::string_view accept) {
    http::Request request;
    request.method = std::move(method);
    request.url = state.options.url;
    std::lock_guard lock(state.mutex);
    request.headers.emplace_back("Accept", std::string(accept));
    if (!state.session_id.empty()) request.headers.emplace_back("Mcp-Session-Id", state.session_id);
    if (!state.protocol_version.empty()) request.headers.emplace_back("MCP-Protocol-Version", state.protocol_version);
    for (const auto& header : state.options.headers) request.headers.push_back(header);
    // The address is the user's own; a server on plain http is theirs to choose.
    request.policy.allow_http = true;
    request.policy.redirects = http::Redirects::none;
    request.policy.body_cap = state.options.message_cap;
    request.policy.connect_timeout = state.options.connect_timeout;
    // Streams may stay open as long as the session; the caller bounds each request.
    request.policy.timeout = runtime::Duration::zero();
    return request;
}

// Adds the Authorization header when the transport has a source for it.
runtime::Task<ClientResult<void>> add_authorization(std::shared_ptr<HttpTransport::State> state,
                                                    http::Request* request) {
    if (!state->options.authorization) co_return ClientResult<void>{};
    auto asking = state->options.authorization();
    auto value = co_await std::move(asking);
    if (!value) co_return std::unexpected(std::move(value.error()));
    request->headers.emplace_back("Authorization", *value);
    co_return ClientResult<void>{};
}

// One request whose events go to `seen`; with `stop_at_answer` the request is done as soon as
// the awaited answer arrived, whatever the server does with the stream after it. Nothing when
// the transport closed meanwhile.
runtime::Task<std::optional<http::Result<http::Response>>> exchange(std::shared_ptr<HttpTransport::State> state,
                                                                    http::Request request, std::shared_ptr<Seen> seen,
                                                                    bool stop_at_answer) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return std::nullopt;
        generation = state->open_generation;
    }
    // Runs in the request's own task (the HTTP client never calls it on its transfer thread):
    // parsing the message and handing it to the client may take as long as a message does.
    http::EventSink sink = [seen, stop_at_answer](const http::Response&, http::SseEvent event) {
        // Priming events carry an id and a retry delay but no data.
        if (http_text::trim_http_space(event.data).empty()) return http::Flow::go_on;
        if (!event.event.empty() && event.event != "message") return http::Flow::go_on;
        deliver_text(*seen, event.data);
        // The caller goes on at once; the server normally ends the stream right after the
        // answer, and letting it do so keeps the connection for the next request.
        return stop_at_answer && seen->saw_answer ? http::Flow::done : http::Flow::go_on;
    };
    request.policy.drain = state->options.answer_grace;
    std::size_t cap = state->options.message_cap;
    auto sending = http::send_events(std::move(request), cap, std::move(sink));
    // Closing the transport cuts an exchange still waiting at once, a stream held open among
    // them; one already answered has only its drain time left.
    auto closed = state->closing.wait_past(generation);
    auto raced = co_await runtime::race(std::move(sending), std::move(closed));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

std::string failure_text(const http::Error& error) {
    std::string text = error.text;
    if (error.os_errno != 0) {
        std::string os = std::strerror(static_cast<int>(error.os_errno));
        if (text.find(os) == std::string::npos) text += " (" + os + ")";
    }
    return text;
}

std::optional<ClientError> status_failure(const http::Response& response, bool had_session) {
    if (response.status >= 200 && response.status < 300) return std::nullopt;
    if (response.status == 401)
        return ClientError{ClientError::Kind::Unauthorized, "Transport send error: authorization required (HTTP 401)"};
    std::string text = "HTTP status " + std::to_string(response.status);
    if (response.status == 404 && had_session) text += ": the server no longer knows this session";
    std::string_view body = http_text::trim_http_space(response.body);
    if (!body.empty()) text += ": " + std::string(body.substr(0, 200));
    return ClientError::send_failed(text);
}

// A message past the cap ends the connection: running requests stop, waiting ones fail with
// the cap's text, and nothing more is sent.
ClientError fail_for_good(const std::shared_ptr<HttpTransport::State>& state, ClientError why) {
    InboundHandlers handlers;
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        handlers = state->handlers;
    }
    state->closing.notify_all();
    if (handlers.on_closed) handlers.on_closed(why);
    return why;
}

// The failure of an exchange that ended without a response.
ClientError exchange_failure(const std::shared_ptr<HttpTransport::State>& state,
                             const std::optional<http::Result<http::Response>>& outcome) {
    if (!outcome) return ClientError::closed();
    if (outcome->error().kind == http::Error::Kind::too_large)
        return fail_for_good(state, ClientError::too_large(state->options.message_cap));
    return ClientError::send_failed(failure_text(outcome->error()));
}

}  // namespace

std::shared_ptr<HttpTransport> HttpTransport::create(HttpTransportOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->open_generation = state->closing.generation();
    return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(state)));
}

HttpTransport::~HttpTransport() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    m_state->closing.notify_all();
}

std::string HttpTransport::session_id() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->session_id;
}

void HttpTransport::set_protocol_version(std::string version) {
    std::lock_guard lock(m_state->mutex);
    m_state->protocol_version = std::move(version);
}

runtime::Task<ClientResult<void>> HttpTransport::start(InboundHandlers handlers) {
    std::lock_guard lock(m_state->mutex);
    m_state->handlers = std::move(handlers);
    co_return ClientResult<void>{};
}

runtime::Task<ClientResult<void>> HttpTransport::send(json::Json message) {
    auto state = m_state;
    auto seen = std::make_shared<Seen>();
    bool is_request = message.is_object() && message.contains("method") && message.contains("id");
    if (is_request) seen->awaited_id = message["id"];
    http::Request post = request_for(*state, "POST", "application/json, text/event-stream");
    if (!is_request) post.policy.timeout = state->options.no_answer_timeout;
    post.headers.insert(post.headers.begin(), std::pair<std::string, std::string>("Content-Type", "application/json"));
    post.body = json::to_compact(message);
    bool had_session = false;
    {
        std::lock_guard lock(state->mutex);
        seen->handlers = state->handlers;
        had_session = !state->session_id.empty();
    }
    auto authorizing = add_authorization(state, &post);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    // A request's stream is done with once its answer came, however long the server holds it.
    auto posting = exchange(state, std::move(post), seen, is_request);
    auto outcome = co_await std::move(posting);
    if (!outcome || !*outcome) co_return std::unexpected(exchange_failure(state, outcome));
    const http::Response& response = **outcome;
    if (auto session = response.header("mcp-session-id"); session && !session->empty()) {
        std::lock_guard lock(state->mutex);
        state->session_id = *session;
    }
    if (auto failure = status_failure(response, had_session)) co_return std::unexpected(std::move(*failure));
    if (response.status == 202 || response.status == 204 || !is_request) co_return ClientResult<void>{};
    if (!response.event_stream) {
        deliver_text(*seen, response.body);
        if (!seen->saw_answer) co_return std::unexpected(ClientError::unexpected_response());
        co_return ClientResult<void>{};
    }
    if (seen->saw_answer) co_return ClientResult<void>{};

    // The stream ended before our answer: resume it where it stopped, as often as allowed.
    std::optional<std::string> last_id = response.last_event_id;
    std::optional<std::uint64_t> retry = response.retry_ms;
    for (int attempt = 0; attempt < state->options.max_resumes && last_id; ++attempt) {
        runtime::Duration delay = retry ? std::chrono::milliseconds(*retry) : state->options.default_retry;
        auto pause = runtime::sleep_for(delay);
        co_await std::move(pause);
        http::Request get = request_for(*state, "GET", "text/event-stream");
        get.headers.emplace_back("Last-Event-ID", *last_id);
        auto reauthorizing = add_authorization(state, &get);
        auto reauthorized = co_await std::move(reauthorizing);
        if (!reauthorized) co_return std::unexpected(std::move(reauthorized.error()));
        auto getting = exchange(state, std::move(get), seen, true);
        auto resumed = co_await std::move(getting);
        // A close that won the race ends the request as closed, whatever the stream had brought.
        if (!resumed) co_return std::unexpected(ClientError::closed());
        if (seen->saw_answer) co_return ClientResult<void>{};
        if (!*resumed) co_return std::unexpected(exchange_failure(state, resumed));
        if (auto failure = status_failure(**resumed, true)) co_return std::unexpected(std::move(*failure));
        if ((*resumed)->last_event_id) last_id = (*resumed)->last_event_id;
        if ((*resumed)->retry_ms) retry = (*resumed)->retry_ms;
    }
    co_return std::unexpected(ClientError::closed());
}

runtime::Task<void> HttpTransport::close() {
    auto state = m_state;
    std::string session;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return;
        state->closed = true;
        session = state->session_id;
    }
    state->closing.notify_all();
    if (session.empty()) co_return;
    http::Request del = request_for(*state, "DELETE", "application/json, text/event-stream");
    del.policy.timeout = state->options.close_timeout;
    del.policy.connect_timeout = state->options.close_timeout;
    // Ending the session is a courtesy: without a token it is skipped.
    auto authorizing = add_authorization(state, &del);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) co_return;
    auto deleting = http::send(std::move(del));
    co_await std::move(deleting);
}

}  // namespace ovra::tools::connectors::mcp::client
