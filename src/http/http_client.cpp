#include "http/http_client.hpp"

#include "common/http_text.hpp"
#include "runtime/notify.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ovra::http {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer's two libcurl handles. The transfer runs in the multi handle, whose wait a cancel
// from another thread can wake at once (an easy handle's own wait ends only at its next
// progress check, up to a second later); the multi handle also holds the connections.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

// Idle handles keep their connections open, so the next request to the same server skips the
// connect (and the TLS handshake).
class HandlePool {
public:
    std::optional<Handles> take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                Handles handles = m_idle.back();
                m_idle.pop_back();
                curl_easy_reset(handles.easy);
                return handles;
            }
        }
        Handles handles{curl_easy_init(), curl_multi_init()};
        if (handles.easy && handles.multi) return handles;
        cleanup(handles);
        return std::nullopt;
    }
    void give_back(Handles handles) {
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < kKept) {
                m_idle.push_back(handles);
                return;
            }
        }
        cleanup(handles);
    }

private:
    static void cleanup(Handles handles) {
        if (handles.easy) curl_easy_cleanup(handles.easy);
        if (handles.multi) curl_multi_cleanup(handles.multi);
    }

    static constexpr std::size_t kKept = 8;
    std::mutex m_mutex;
    std::vector<Handles> m_idle;
};

// Transfers run on threads of the client's own rather than on the runtime's blocking pool: a
// request goes to its thread the moment its task starts, with no hop through a runtime worker
// first, and a stream can run out on its thread after its task has completed. A thread is made
// whenever none is idle, so a stream held open never holds up another request; a few idle ones
// are kept for the next requests. Past a ceiling for the whole process a request waits for a
// thread to come free: whatever servers hold, the app's threads and sockets stay bounded.
class TransferThreads {
public:
    // Nothing when a thread has the job or will take it; the failure when no thread could be made.
    std::optional<std::string> post(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            m_queued.store(m_jobs.size(), std::memory_order_relaxed);
            if (m_jobs.size() > m_idle && m_threads < kMaxTransferThreads) {
                try {
                    std::thread([this] { work(); }).detach();
                } catch (const std::system_error& e) {
                    // Ours is still the last job: nobody took one while the lock was held.
                    m_jobs.pop_back();
                    m_queued.store(m_jobs.size(), std::memory_order_relaxed);
                    return std::string("could not start a transfer thread: ") + e.code().message();
                }
                ++m_threads;
                return std::nullopt;
            }
        }
        // Outside the lock, so the woken thread does not run straight into it.
        m_wake.notify_one();
        return std::nullopt;
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_jobs.empty()) {
                auto job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_queued.store(m_jobs.size(), std::memory_order_relaxed);
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            if (m_idle >= kIdleKept) {
                --m_threads;
                return;
            }
            ++m_idle;
            // The next request of a conversation usually comes within a few dozen µs of the
            // last answer: looking out for it a little while spares waking a sleeping thread.
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + kLookout;
            while (m_queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            --m_idle;
        }
    }

    static constexpr std::size_t kIdleKept = 8;
    static constexpr auto kLookout = std::chrono::microseconds(250);
    std::atomic<std::size_t> m_queued{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_idle = 0;
    std::size_t m_threads = 0;
};

TransferThreads& transfer_threads() {
    // Never destroyed: its threads may be inside a transfer while the process exits.
    static auto* instance = new TransferThreads;
    return *instance;
}

HandlePool& pool() {
    // Never destroyed: a transfer may still end on its thread while the process exits.
    static auto* instance = new HandlePool;
    return *instance;
}

struct UrlParts {
    std::string scheme;
    std::string host;  // lower-cased, IPv6 without brackets
    long port = 0;
};

std::optional<UrlParts> url_parts(std::string_view url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            UrlParts parts;
            parts.scheme = http_text::to_ascii_lower(scheme);
            parts.host = http_text::to_ascii_lower(host);
            if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
                parts.host = parts.host.substr(1, parts.host.size() - 2);
            std::string_view digits(port);
            std::from_chars(digits.data(), digits.data() + digits.size(), parts.port);
            out = std::move(parts);
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return out;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

Error make_error(Error::Kind kind, std::string text) {
    Error error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

Error policy_error(std::string text) {
    return make_error(Error::Kind::policy, std::move(text));
}

enum class Mode { buffered, sink, events };

struct Exchange {
    // In.
    Request request;
    Mode mode = Mode::buffered;
    BodySink sink;
    EventSink on_event;
    std::size_t event_cap = 0;
    std::atomic<bool> cancelled{false};
    std::string empty_body;
    // The multi handle of the hop under way, so that a cancel wakes its wait.
    std::mutex waking_mutex;
    CURLM* waking = nullptr;

    // Any thread.
    void cancel() {
        cancelled.store(true);
        std::lock_guard lock(waking_mutex);
        if (waking) curl_multi_wakeup(waking);
    }

    // Flow::done: the response as the callback left it, handed to the waiting task while the
    // transfer drains; from then on dropping the task does not cut the transfer.
    std::mutex handed_mutex;
    std::optional<Response> handed;
    std::atomic<bool> handed_over{false};
    runtime::Clock::time_point drain_until{};
    // Rung at the hand-over and when the transfer ends.
    std::atomic<bool> finished{false};
    runtime::Notify settled;

    // The hop under way.
    Response response;
    bool head_done = false;
    bool redirecting = false;
    std::size_t delivered = 0;
    std::optional<SseParser> parser;
    bool overflow = false;
    bool event_overflow = false;

    // Out.
    CURLcode code = CURLE_OK;
    long os_errno = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::optional<Error> failure;
};

bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The waiting task gets a copy: the transfer goes on with its own.
void hand_over(Exchange& ex) {
    ex.response.stopped = true;
    ex.response.last_event_id = ex.parser->last_event_id();
    ex.response.retry_ms = ex.parser->retry_ms();
    ex.drain_until = runtime::Clock::now() + ex.request.policy.drain;
    {
        std::lock_guard lock(ex.handed_mutex);
        ex.handed = ex.response;
    }
    ex.handed_over.store(true);
    ex.settled.notify_all();
}

Flow deliver_event(Exchange& ex, SseEvent event) {
    // Events behind the one that finished the request are only read past.
    if (ex.handed_over.load(std::memory_order_relaxed)) return Flow::go_on;
    Flow flow = ex.on_event(ex.response, std::move(event));
    if (flow != Flow::done) return flow;
    hand_over(ex);
    return Flow::go_on;
}

bool drain_over(const Exchange& ex) {
    return ex.handed_over.load(std::memory_order_relaxed) && runtime::Clock::now() >= ex.drain_until;
}

// False when the caller's head hook ended the transfer.
bool head_complete(Exchange& ex) {
    ex.head_done = true;
    long status = ex.response.status;
    ex.redirecting = ex.request.policy.redirects == Redirects::follow && is_followed_status(status) &&
                     ex.response.header("location").has_value();
    if (!ex.redirecting && ex.request.on_head && ex.request.on_head(ex.response) != Flow::go_on) {
        ex.response.stopped = true;
        return false;
    }
    if (ex.mode == Mode::events && !ex.redirecting && status >= 200 && status < 300) {
        auto type = ex.response.header("content-type").value_or("");
        if (http_text::to_ascii_lower(http_text::trim_http_space(type)).starts_with("text/event-stream")) {
            ex.response.event_stream = true;
            ex.parser.emplace([&ex](SseEvent event) { return deliver_event(ex, std::move(event)); }, ex.event_cap);
        }
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head (after "100 Continue" or an interim answer): only the last one counts.
        ex.response.headers.clear();
        ex.response.status = 0;
        ex.head_done = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4)
            std::from_chars(line.data() + space + 1, line.data() + space + 4, ex.response.status);
        return line.size();
    }
    if (http_text::trim_http_space(line).empty()) {
        // Not again for the blank line after a chunked body's trailers. Taking less than the
        // line aborts the transfer (CURLE_WRITE_ERROR); with `stopped` set, perform reads that
        // as the stop it is, as for a sink that stops.
        if (ex.response.status >= 200 && !ex.head_done && !head_complete(ex)) return 0;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ex.response.headers.emplace_back(http_text::to_ascii_lower(http_text::trim_http_space(line.substr(0, colon))),
                                         std::string(http_text::trim_http_space(line.substr(colon + 1))));
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::size_t bytes = size * count;
    std::string_view chunk(data, bytes);
    if (ex.cancelled.load(std::memory_order_relaxed)) return 0;
    if (!ex.head_done && !head_complete(ex)) return 0;
    if (ex.redirecting) return bytes;  // the body of an answer we move past
    if (ex.handed_over.load(std::memory_order_relaxed)) return drain_over(ex) ? 0 : bytes;
    if (ex.parser) {
        switch (ex.parser->feed(chunk)) {
            case SseParser::Fed::ok:
                return bytes;
            case SseParser::Fed::stopped:
                ex.response.stopped = true;
                return 0;
            case SseParser::Fed::too_large:
                ex.event_overflow = true;
                return 0;
        }
    }
    if (ex.delivered + bytes > ex.request.policy.body_cap) {
        ex.overflow = true;
        return 0;
    }
    ex.delivered += bytes;
    if (ex.mode == Mode::sink) {
        if (ex.sink(ex.response, chunk) != Flow::go_on) {
            ex.response.stopped = true;
            return 0;
        }
        return bytes;
    }
    ex.response.body.append(chunk);
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& ex = *static_cast<Exchange*>(user);
    return ex.cancelled.load(std::memory_order_relaxed) || drain_over(ex) ? 1 : 0;
}

Error curl_error(const Exchange& ex) {
    Error error;
    error.text = ex.error_buffer[0] ? std::string(ex.error_buffer) : std::string(curl_easy_strerror(ex.code));
    error.os_errno = ex.os_errno;
    switch (ex.code) {
        case CURLE_OPERATION_TIMEDOUT:
            error.kind = Error::Kind::timeout;
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            error.kind = Error::Kind::connect;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            error.kind = Error::Kind::policy;
            break;
        default:
            error.kind = Error::Kind::other;
            break;
    }
    return error;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    list.reset(curl_slist_append(list.release(), line.c_str()));
}

// The longest a transfer waits on its sockets before it looks at its cancel flag and drain time
// again; a cancel wakes it sooner.
constexpr int kLongestWaitMs = 1000;

// Runs the easy handle's transfer to its end in the multi handle; a cancel ends it at once.
CURLcode run_transfer(Exchange& ex, const Handles& handles) {
    if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    {
        std::lock_guard lock(ex.waking_mutex);
        ex.waking = handles.multi;
    }
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(handles.multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            code = CURLE_FAILED_INIT;
            while (CURLMsg* message = curl_multi_info_read(handles.multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == handles.easy) code = message->data.result;
            break;
        }
        if (ex.cancelled.load() || drain_over(ex)) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int wait_ms = kLongestWaitMs;
        if (ex.handed_over.load(std::memory_order_relaxed)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(ex.drain_until - runtime::Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kLongestWaitMs));
        }
        if (curl_multi_poll(handles.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
    }
    {
        std::lock_guard lock(ex.waking_mutex);
        ex.waking = nullptr;
    }
    // Mid-transfer this closes the connection: a cut answer is never reused.
    curl_multi_remove_handle(handles.multi, handles.easy);
    return code;
}

// One hop: the request as it stands in `ex.request`. Fills `ex.response` and the outcome.
void perform_hop(Exchange& ex, const Handles& handles, long timeout_ms) {
    CURL* handle = handles.easy;
    const Request& request = ex.request;
    const Policy& policy = request.policy;
    Slist headers;
    for (const auto& [name, value] : request.headers) append(headers, value.empty() ? name + ":" : name + ": " + value);
    // Sending the body at once beats a round trip for "100 Continue".
    append(headers, "Expect:");
    Slist connect_to;
    for (const auto& entry : policy.connect_to) append(connect_to, entry);

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Checked before each hop as well; the library's own list is the second lock on the door.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, ex.error_buffer);
    auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(policy.connect_timeout).count();
    if (connect_ms > 0) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    if (timeout_ms > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
    if (policy.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, policy.ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        // A POST always says how long its body is, even when it has none.
        if (request.body || request.method == "POST") {
            const std::string& body = request.body ? *request.body : ex.empty_body;
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        }
        // POSTFIELDS makes it a POST; the custom method names the real one.
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    ex.response = Response{};
    ex.response.effective_url = request.url;
    ex.head_done = false;
    ex.redirecting = false;
    ex.delivered = 0;
    ex.parser.reset();
    ex.error_buffer[0] = '\0';
    ex.code = run_transfer(ex, handles);
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &ex.os_errno);
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        ex.response.status = status;
    if (!ex.head_done && ex.code == CURLE_OK) head_complete(ex);
    if (ex.parser) {
        ex.response.last_event_id = ex.parser->last_event_id();
        ex.response.retry_ms = ex.parser->retry_ms();
    }
}

// The next hop of a followed redirect, or the failure that ends the exchange.
std::optional<Error> next_hop(Exchange& ex, CURL* handle) {
    char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
        return policy_error("redirect without a usable location");
    std::string target = location;
    if (auto refused = check_destination(target, ex.request.policy, ex.request.url)) return refused;
    auto from = url_parts(ex.request.url);
    auto to = url_parts(target);
    if (!from || !to || !same_origin(*from, *to)) {
        std::erase_if(ex.request.headers, [](const auto& header) {
            return http_text::ascii_iequals(header.first, "authorization") ||
                   http_text::ascii_iequals(header.first, "cookie");
        });
    }
    long status = ex.response.status;
    bool to_get =
        status == 303 ? ex.request.method != "HEAD" : (status == 301 || status == 302) && ex.request.method == "POST";
    if (to_get) {
        ex.request.method = "GET";
        ex.request.body.reset();
        std::erase_if(ex.request.headers, [](const auto& header) {
            return http_text::ascii_iequals(header.first, "content-type") ||
                   http_text::ascii_iequals(header.first, "content-length");
        });
    }
    ex.request.url = std::move(target);
    return std::nullopt;
}

void perform(Exchange& ex) {
    init_curl_once();
    if (auto refused = check_destination(ex.request.url, ex.request.policy)) {
        ex.failure = std::move(refused);
        return;
    }
    auto handles = pool().take();
    if (!handles) {
        ex.failure = make_error(Error::Kind::other, "could not create an HTTP handle");
        return;
    }
    const auto limit = ex.request.policy.timeout;
    const auto deadline = runtime::Clock::now() + limit;
    for (int hop = 0;; ++hop) {
        if (ex.cancelled.load()) {
            ex.failure = make_error(Error::Kind::cancelled, "cancelled");
            break;
        }
        long timeout_ms = 0;
        if (limit > runtime::Duration::zero()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now()).count();
            if (left <= 0) {
                ex.failure = make_error(Error::Kind::timeout, "the request took too long");
                break;
            }
            timeout_ms = static_cast<long>(left);
        }
        perform_hop(ex, *handles, timeout_ms);
        if (ex.response.stopped) break;
        if (ex.cancelled.load()) {
            ex.failure = make_error(Error::Kind::cancelled, "cancelled");
            break;
        }
        if (ex.overflow) {
            ex.failure = make_error(Error::Kind::too_large, "response too large");
            break;
        }
        if (ex.event_overflow) {
            ex.failure = make_error(Error::Kind::too_large, "event too large");
            break;
        }
        if (ex.code != CURLE_OK) {
            ex.failure = curl_error(ex);
            break;
        }
        if (!ex.redirecting) break;
        if (hop + 1 > ex.request.policy.max_redirects) {
            ex.failure = policy_error("too many redirects");
            break;
        }
        if (auto refused = next_hop(ex, handles->easy)) {
            ex.failure = std::move(refused);
            break;
        }
    }
    if (ex.failure && ex.head_done && !ex.redirecting) {
        ex.failure->head = std::move(ex.response);
        ex.failure->head->body.clear();
    }
    pool().give_back(*handles);
}

struct CancelOnDrop {
    std::shared_ptr<Exchange> ex;
    ~CancelOnDrop() {
        if (!ex->handed_over.load()) ex->cancel();
    }
};

runtime::Task<Result<Response>> run(std::shared_ptr<Exchange> ex) {
    CancelOnDrop guard{ex};
    auto refused = transfer_threads().post([ex] {
        perform(*ex);
        ex->finished.store(true);
        ex->settled.notify_all();
    });
    if (refused) co_return std::unexpected(make_error(Error::Kind::other, std::move(*refused)));
    for (;;) {
        auto seen = ex->settled.generation();
        if (ex->handed_over.load() || ex->finished.load()) break;
        auto waiting = ex->settled.wait_past(seen);
        co_await std::move(waiting);
    }
    if (ex->handed_over.load()) {
        // The transfer may still be running out on its thread: only the copy is ours.
        std::lock_guard lock(ex->handed_mutex);
        co_return std::move(*ex->handed);
    }
    if (ex->failure) co_return std::unexpected(std::move(*ex->failure));
    co_return std::move(ex->response);
}

char hex_digit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xf];
}

std::string form_escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                     c == '.' || c == '_' || c == '*';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex_digit(c >> 4);
            out += hex_digit(c);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<Error> check_destination(std::string_view url, const Policy& policy,
                                       std::optional<std::string_view> from) {
    auto parts = url_parts(url);
    if (!parts) return policy_error("invalid URL");
    if (parts->scheme != "https" && parts->scheme != "http")
        return policy_error("protocol not allowed: " + parts->scheme);
    if (from) {
        auto origin = url_parts(*from);
        if (origin && origin->scheme == "https" && parts->scheme == "http")
            return policy_error("refused a redirect from https to http");
    }
    if (parts->scheme == "http" && !policy.allow_http && !is_loopback(parts->host))
        return policy_error("plain http is not allowed");
    return std::nullopt;
}

runtime::Task<Result<Response>> send(Request request) {
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    return run(std::move(ex));
}

Result<Response> send_blocking(Request request) {
    Exchange ex;
    ex.request = std::move(request);
    perform(ex);
    if (ex.failure) return std::unexpected(std::move(*ex.failure));
    return std::move(ex.response);
}

runtime::Task<Result<Response>> send_streaming(Request request, BodySink sink) {
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    ex->mode = Mode::sink;
    ex->sink = std::move(sink);
    return run(std::move(ex));
}

runtime::Task<Result<Response>> send_events(Request request, std::size_t event_cap, EventSink on_event) {
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    ex->mode = Mode::events;
    ex->event_cap = event_cap;
    ex->on_event = std::move(on_event);
    return run(std::move(ex));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_escape(name) + "=" + form_escape(value);
    }
    return out;
}

}  // namespace ovra::http
