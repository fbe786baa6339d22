#include "tools/connectors/mcp/client/http_transport.hpp"

#include "common/http_text.hpp"
#include "common/log.hpp"
#include "tools/connectors/mcp/client/sse.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace ovra::tools::connectors::mcp::client {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// One HTTP exchange, filled in by the coroutine and run on the blocking pool.
struct Exchange {
    // In.
    std::string method = "POST";
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    std::optional<json::Json> awaited_id;  // the request whose answer we wait for
    // A stream is closed as soon as our answer came: a server may hold it open long after.
    bool stop_at_answer = false;
    std::size_t message_cap = kDefaultMessageCap;
    InboundHandlers handlers;
    long timeout_ms = 0;
    long connect_timeout_ms = 30000;
    std::atomic<bool> cancelled{false};

    // Out.
    CURLcode code = CURLE_OK;
    long os_errno = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};
    long status = 0;
    std::string content_type;
    std::optional<std::string> session_id;
    bool event_stream = false;
    bool typed = false;
    std::string body_text;
    bool too_large = false;
    bool saw_answer = false;
    bool stopped_at_answer = false;
    std::optional<SseParser> parser;
};

struct HttpTransport::State {
    HttpTransportOptions options;
    mutable std::mutex mutex;
    InboundHandlers handlers;
    std::string session_id;
    std::string protocol_version;
    bool closed = false;
    std::vector<CURL*> idle;  // kept so connections are reused
    std::set<Exchange*> running;

    ~State() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }

    CURL* take_handle() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                curl_easy_reset(handle);
                return handle;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* handle) {
        std::lock_guard lock(mutex);
        if (closed || idle.size() >= 4) {
            curl_easy_cleanup(handle);
            return;
        }
        idle.push_back(handle);
    }
};

namespace {

void deliver(Exchange& ex, json::Json message) {
    if (ex.awaited_id && is_answer_to(message, *ex.awaited_id)) ex.saw_answer = true;
    if (ex.awaited_id && message.is_array()) {
        for (const auto& one : message)
            if (is_answer_to(one, *ex.awaited_id)) ex.saw_answer = true;
    }
    if (ex.handlers.on_message) ex.handlers.on_message(std::move(message));
}

// One JSON text of a body or an event. An answer that is not UTF-8 fails its request, which
// then counts as answered.
void deliver_text(Exchange& ex, std::string_view text) {
    InboundHandlers handlers;
    handlers.on_message = [&ex](json::Json message) { deliver(ex, std::move(message)); };
    handlers.on_unreadable = [&ex](json::Json id) {
        if (ex.awaited_id && id == *ex.awaited_id) ex.saw_answer = true;
        if (ex.handlers.on_unreadable) ex.handlers.on_unreadable(std::move(id));
    };
    if (!deliver_message_text(handlers, text))
        log::get("ovra_lib::tools::connectors::mcp")->debug("ignoring a message that is not JSON-RPC");
}

void on_event(Exchange& ex, SseEvent event) {
    // Priming events carry an id and a retry delay but no data.
    if (http_text::trim_http_space(event.data).empty()) return;
    if (!event.event.empty() && event.event != "message") return;
    deliver_text(ex, event.data);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        http_text::ascii_iequals(http_text::trim_http_space(line.substr(0, colon)), "mcp-session-id")) {
        auto value = http_text::trim_http_space(line.substr(colon + 1));
        if (!value.empty()) ex.session_id = std::string(value);
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::size_t bytes = size * count;
    if (ex.cancelled.load(std::memory_order_relaxed)) return 0;
    if (!ex.typed) {
        ex.typed = true;
        ex.event_stream = ex.content_type.find("text/event-stream") != std::string::npos;
        if (ex.event_stream)
            ex.parser.emplace([&ex](SseEvent event) { on_event(ex, std::move(event)); }, ex.message_cap);
    }
    if (ex.event_stream) {
        ex.parser->feed(std::string_view(data, bytes));
        if (ex.parser->overflowed()) {
            ex.too_large = true;
            return 0;
        }
        if (ex.stop_at_answer && ex.saw_answer) {
            ex.stopped_at_answer = true;
            return 0;
        }
        return bytes;
    }
    if (ex.body_text.size() + bytes > ex.message_cap) {
        ex.too_large = true;
        return 0;
    }
    ex.body_text.append(data, bytes);
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    return ex.cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

// The content type is known once the headers are in; read it at the first body byte.
struct HandleUser {
    Exchange* ex;
    CURL* handle;
};

size_t on_body_typed(char* data, size_t size, size_t count, void* user) {
    auto& hu = *static_cast<HandleUser*>(user);
    if (!hu.ex->typed) {
        char* type = nullptr;
        if (curl_easy_getinfo(hu.handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) hu.ex->content_type = type;
    }
    return on_body(data, size, count, hu.ex);
}

void perform(HttpTransport::State& state, Exchange& ex) {
    CURL* handle = state.take_handle();
    if (!handle) {
        ex.code = CURLE_FAILED_INIT;
        return;
    }
    curl_slist* list = nullptr;
    for (const auto& line : ex.headers) list = curl_slist_append(list, line.c_str());
    HandleUser hu{&ex, handle};
    curl_easy_setopt(handle, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, ex.error_buffer);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, ex.connect_timeout_ms);
    if (ex.timeout_ms > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, ex.timeout_ms);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_typed);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hu);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
    if (ex.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ex.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
    } else if (ex.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }
    ex.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &ex.status);
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &ex.os_errno);
    if (!ex.typed) {
        char* type = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) ex.content_type = type;
    }
    curl_slist_free_all(list);
    // A stream we stopped ourselves leaves the connection unusable; libcurl closes it.
    state.give_back(handle);
}

std::string curl_failure_text(const Exchange& ex) {
    std::string text = ex.error_buffer[0] ? std::string(ex.error_buffer) : std::string(curl_easy_strerror(ex.code));
    if (ex.os_errno != 0) {
        std::string os = std::strerror(static_cast<int>(ex.os_errno));
        if (text.find(os) == std::string::npos) text += " (" + os + ")";
    }
    return text;
}

// Marks the exchange cancelled when the awaiting task goes away early, so the blocking job
// stops at its next progress check.
struct CancelOnDrop {
    std::shared_ptr<HttpTransport::State> state;
    std::shared_ptr<Exchange> ex;
    ~CancelOnDrop() {
        ex->cancelled.store(true);
        std::lock_guard lock(state->mutex);
        state->running.erase(ex.get());
    }
};

runtime::Task<void> run_exchange(std::shared_ptr<HttpTransport::State> state, std::shared_ptr<Exchange> ex) {
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) {
            ex->code = CURLE_ABORTED_BY_CALLBACK;
            co_return;
        }
        state->running.insert(ex.get());
    }
    CancelOnDrop guard{state, ex};
    auto job = [state, ex] { perform(*state, *ex); };
    auto task = runtime::run_blocking(std::move(job));
    co_await std::move(task);
}

std::vector<std::string> common_headers(const HttpTransport::State& state, std::string_view accept) {
    std::vector<std::string> lines;
    std::lock_guard lock(state.mutex);
    lines.push_back("Accept: " + std::string(accept));
    // libcurl would otherwise wait for "100 Continue" before sending a larger body.
    lines.push_back("Expect:");
    if (!state.session_id.empty()) lines.push_back("Mcp-Session-Id: " + state.session_id);
    if (!state.protocol_version.empty()) lines.push_back("MCP-Protocol-Version: " + state.protocol_version);
    for (const auto& [name, value] : state.options.headers) lines.push_back(name + ": " + value);
    return lines;
}

// Adds the Authorization header when the transport has a source for it.
runtime::Task<ClientResult<void>> add_authorization(std::shared_ptr<HttpTransport::State> state,
                                                    std::shared_ptr<Exchange> ex) {
    if (!state->options.authorization) co_return ClientResult<void>{};
    auto asking = state->options.authorization();
    auto value = co_await std::move(asking);
    if (!value) co_return std::unexpected(std::move(value.error()));
    ex->headers.push_back("Authorization: " + *value);
    co_return ClientResult<void>{};
}

std::optional<ClientError> status_failure(const Exchange& ex, bool had_session) {
    if (ex.status >= 200 && ex.status < 300) return std::nullopt;
    if (ex.status == 401)
        return ClientError{ClientError::Kind::Unauthorized, "Transport send error: authorization required (HTTP 401)"};
    std::string text = "HTTP status " + std::to_string(ex.status);
    if (ex.status == 404 && had_session) text += ": the server no longer knows this session";
    std::string_view body = http_text::trim_http_space(ex.body_text);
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
        for (Exchange* ex : state->running) ex->cancelled.store(true);
        handlers = state->handlers;
    }
    if (handlers.on_closed) handlers.on_closed(why);
    return why;
}

}  // namespace

std::shared_ptr<HttpTransport> HttpTransport::create(HttpTransportOptions options) {
    init_curl_once();
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(state)));
}

HttpTransport::~HttpTransport() {
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    for (Exchange* ex : m_state->running) ex->cancelled.store(true);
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
    auto ex = std::make_shared<Exchange>();
    bool is_request = message.is_object() && message.contains("method") && message.contains("id");
    if (is_request) ex->awaited_id = message["id"];
    ex->stop_at_answer = is_request;
    ex->message_cap = state->options.message_cap;
    ex->url = state->options.url;
    ex->body = json::to_compact(message);
    ex->headers = common_headers(*state, "application/json, text/event-stream");
    ex->headers.insert(ex->headers.begin(), "Content-Type: application/json");
    ex->connect_timeout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(state->options.connect_timeout).count();
    bool had_session = false;
    {
        std::lock_guard lock(state->mutex);
        ex->handlers = state->handlers;
        had_session = !state->session_id.empty();
    }
    auto authorizing = add_authorization(state, ex);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    auto post = run_exchange(state, ex);
    co_await std::move(post);
    if (ex->too_large) co_return std::unexpected(fail_for_good(state, ClientError::too_large(ex->message_cap)));
    if (ex->code != CURLE_OK && !ex->stopped_at_answer)
        co_return std::unexpected(ClientError::send_failed(curl_failure_text(*ex)));
    if (ex->session_id) {
        std::lock_guard lock(state->mutex);
        state->session_id = *ex->session_id;
    }
    if (auto failure = status_failure(*ex, had_session)) co_return std::unexpected(std::move(*failure));
    if (ex->status == 202 || ex->status == 204 || !is_request) co_return ClientResult<void>{};
    if (!ex->event_stream) {
        deliver_text(*ex, ex->body_text);
        if (!ex->saw_answer) co_return std::unexpected(ClientError::unexpected_response());
        co_return ClientResult<void>{};
    }
    if (ex->saw_answer) co_return ClientResult<void>{};

    // The stream ended before our answer: resume it where it stopped, as often as allowed.
    std::optional<std::string> last_id = ex->parser ? ex->parser->last_event_id() : std::nullopt;
    std::optional<std::uint64_t> retry = ex->parser ? ex->parser->retry_ms() : std::nullopt;
    for (int attempt = 0; attempt < state->options.max_resumes && last_id; ++attempt) {
        runtime::Duration delay = retry ? std::chrono::milliseconds(*retry) : state->options.default_retry;
        auto pause = runtime::sleep_for(delay);
        co_await std::move(pause);
        auto resume = std::make_shared<Exchange>();
        resume->method = "GET";
        resume->url = state->options.url;
        resume->headers = common_headers(*state, "text/event-stream");
        resume->headers.push_back("Last-Event-ID: " + *last_id);
        resume->awaited_id = ex->awaited_id;
        resume->stop_at_answer = true;
        resume->message_cap = ex->message_cap;
        resume->connect_timeout_ms = ex->connect_timeout_ms;
        resume->handlers = ex->handlers;
        auto reauthorizing = add_authorization(state, resume);
        auto reauthorized = co_await std::move(reauthorizing);
        if (!reauthorized) co_return std::unexpected(std::move(reauthorized.error()));
        auto get = run_exchange(state, resume);
        co_await std::move(get);
        if (resume->too_large)
            co_return std::unexpected(fail_for_good(state, ClientError::too_large(resume->message_cap)));
        if (resume->saw_answer) co_return ClientResult<void>{};
        if (resume->code != CURLE_OK) co_return std::unexpected(ClientError::send_failed(curl_failure_text(*resume)));
        if (auto failure = status_failure(*resume, true)) co_return std::unexpected(std::move(*failure));
        if (resume->parser && resume->parser->last_event_id()) last_id = resume->parser->last_event_id();
        if (resume->parser && resume->parser->retry_ms()) retry = resume->parser->retry_ms();
    }
    co_return std::unexpected(ClientError::closed());
}

runtime::Task<void> HttpTransport::close() {
    auto state = m_state;
    std::string session;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return;
        for (Exchange* ex : state->running) ex->cancelled.store(true);
        session = state->session_id;
    }
    if (!session.empty()) {
        auto ex = std::make_shared<Exchange>();
        ex->method = "DELETE";
        ex->url = state->options.url;
        ex->headers = common_headers(*state, "application/json, text/event-stream");
        ex->timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(state->options.close_timeout).count();
        ex->connect_timeout_ms = ex->timeout_ms;
        // Ending the session is a courtesy: without a token it is skipped.
        auto authorizing = add_authorization(state, ex);
        auto authorized = co_await std::move(authorizing);
        if (authorized) {
            auto del = run_exchange(state, ex);
            co_await std::move(del);
        }
    }
    std::lock_guard lock(state->mutex);
    state->closed = true;
}

}  // namespace ovra::tools::connectors::mcp::client
