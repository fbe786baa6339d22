#include "http/http_client.hpp"

#include "common/http_text.hpp"
#include "runtime/notify.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace ovra::http {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// The process had no descriptor (or memory) left for what a transfer needed: that transfer fails,
// saying so.
Error resource_error(std::string_view what, int error) {
    Error failure = make_error(Error::Kind::connect, std::string(what) + ": " + std::generic_category().message(error));
    failure.os_errno = error;
    return failure;
}

// What a transfer's work on the loop's thread threw, as its failure; called in a handler (see
// guarded), so nothing here may throw in turn: the fixed texts fit in a string without allocating,
// and a text that cannot be copied, memory being short, becomes the fixed one that says so.
Error thrown_error() noexcept {
    constexpr const char* kOutOfMemory = "out of memory";
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return make_error(Error::Kind::other, kOutOfMemory);
    } catch (const std::exception& e) {
        try {
            return make_error(Error::Kind::other, e.what());
        } catch (...) {
            return make_error(Error::Kind::other, kOutOfMemory);
        }
    } catch (...) {
        return make_error(Error::Kind::other, "unknown failure");
    }
}

enum class Mode { buffered, sink, events };

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    list.reset(curl_slist_append(list.release(), line.c_str()));
}

// What a transfer hands to the task that waits for it. The caller's callbacks run there, never
// on the transfer thread, which every other transfer shares.
struct Delivery {
    SseEvent event;     // events
    std::string chunk;  // a body sink's bytes
    // The stream's resume point and retry delay once this event was read.
    std::optional<std::string> last_event_id;
    std::optional<std::uint64_t> retry_ms;
    // An event without data: it only moves the resume point (a server's priming event), and
    // nobody waits for it.
    bool quiet = false;

    // What it holds, itself included: a delivery that carries nothing still costs its place.
    std::size_t cost() const {
        return sizeof(Delivery) + event.event.size() + event.data.size() + (event.id ? event.id->size() : 0) +
               chunk.size() + (last_event_id ? last_event_id->size() : 0);
    }
};

// The caller's callbacks. The waiting task alone holds them, so they are called, and their
// captures dropped, in the task and never on the transfer loop's thread.
struct Callbacks {
    BodySink sink;
    EventSink on_event;
};

class TransferLoop;

struct Exchange {
    // Set before the transfer starts; from then on `request` is the transfer loop's (a followed
    // redirect rewrites it). Its head hook is called, and dropped, on the loop's thread.
    Request request;
    Mode mode = Mode::buffered;
    std::size_t event_cap = 0;
    runtime::Duration drain{};
    std::optional<runtime::Clock::time_point> deadline;

    // Any thread.
    std::atomic<bool> cancelled{false};
    // Flow::done: the waiting task has its answer; the transfer only reads on until
    // `drain_until`, which the task sets before it hands over.
    std::atomic<bool> handed_over{false};
    runtime::Clock::time_point drain_until{};
    // Rung when something is handed over and when the transfer ends.
    runtime::Notify settled;

    // Between the transfer loop and the waiting task, under `mutex`.
    std::mutex mutex;
    std::deque<Delivery> deliveries;
    std::size_t queued = 0;
    // The final answer's head, for the streaming forms' callbacks.
    std::optional<Response> head;
    // The loop paused the transfer for the queue to empty; the task asks it to go on.
    bool paused = false;
    bool resume = false;
    bool finished = false;
    std::optional<Error> failure;
    Response result;

    // The transfer loop's alone.
    bool started = false;
    bool ended = false;
    bool paused_by_loop = false;
    bool draining = false;
    // The current hop must have connected by then.
    std::optional<runtime::Clock::time_point> connect_deadline;
    // The nearest of the transfer's ends the loop holds (its deadline, its hop's connect
    // deadline, the end of its drain time): the key it is filed under.
    std::optional<runtime::Clock::time_point> due;
    TransferLoop* loop = nullptr;
    CURL* easy = nullptr;
    bool in_multi = false;
    Slist header_list;
    Slist connect_to_list;
    std::string empty_body;
    int hop = 0;
    Response response;
    bool head_done = false;
    bool redirecting = false;
    std::size_t delivered = 0;
    std::optional<SseParser> parser;
    bool overflow = false;
    bool event_overflow = false;
    CURLcode code = CURLE_OK;
    long os_errno = 0;
    // The current hop found no descriptor for a socket (`socket_errno`), or the loop could not wait
    // on its socket (`unwatched_errno`); it fails with that, whatever libcurl makes of it.
    int socket_errno = 0;
    int unwatched_errno = 0;
    // What the transfer's work on the loop's thread threw (see guarded).
    std::optional<Error> thrown;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs on the transfer thread: what was read waits for the task. A quiet event waits for the next
// delivery instead of waking the task, and takes the place of a quiet one before it: only the
// last resume point of a run of them matters, so however many a server sends, they hold one
// place in the queue.
void queue(Exchange& ex, Delivery delivery) {
    bool quiet = delivery.quiet;
    {
        std::lock_guard lock(ex.mutex);
        if (quiet && !ex.deliveries.empty() && ex.deliveries.back().quiet) {
            ex.queued -= ex.deliveries.back().cost();
            ex.deliveries.pop_back();
        }
        ex.queued += delivery.cost();
        ex.deliveries.push_back(std::move(delivery));
    }
    if (!quiet) ex.settled.notify_all();
}

// Inside the SSE parser.
Flow queue_event(Exchange& ex, SseEvent event) {
    Delivery delivery;
    delivery.event = std::move(event);
    delivery.last_event_id = ex.parser->last_event_id();
    delivery.retry_ms = ex.parser->retry_ms();
    delivery.quiet = delivery.event.data.empty();
    queue(ex, std::move(delivery));
    return Flow::go_on;
}

// False when the caller's head hook ended the transfer. The hook runs here, on the transfer
// thread: it only reads the head (see Request::on_head).
bool head_complete(Exchange& ex) {
    ex.head_done = true;
    long status = ex.response.status;
    ex.redirecting = ex.request.policy.redirects == Redirects::follow && is_followed_status(status) &&
                     ex.response.header("location").has_value();
    if (ex.redirecting) return true;
    if (ex.request.on_head && ex.request.on_head(ex.response) != Flow::go_on) {
        ex.response.stopped = true;
        return false;
    }
    if (ex.mode == Mode::events && status >= 200 && status < 300) {
        auto type = ex.response.header("content-type").value_or("");
        if (http_text::to_ascii_lower(http_text::trim_http_space(type)).starts_with("text/event-stream")) {
            ex.response.event_stream = true;
            ex.parser.emplace([&ex](SseEvent event) { return queue_event(ex, std::move(event)); }, ex.event_cap);
        }
    }
    if (ex.mode == Mode::sink || ex.parser) {
        std::lock_guard lock(ex.mutex);
        ex.head = ex.response;
    }
    return true;
}

size_t read_header(Exchange& ex, std::string_view line) {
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
        // line aborts the transfer (CURLE_WRITE_ERROR); with `stopped` set, the loop reads that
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

// A transfer's work on the loop's thread, inside libcurl's frames or between its calls: whatever it
// throws fails that transfer alone (told by a value-initialised answer: 0 bytes taken, false), for
// an exception through libcurl or out of the loop's thread would end the app.
template <class Work>
auto guarded(Exchange& ex, Work work) -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        ex.thrown = thrown_error();
        return {};
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    return guarded(ex, [&] { return read_header(ex, std::string_view(data, size * count)); });
}

// Runs on the transfer thread: it only copies, parses events (each bounded by its cap) and
// queues them; the caller's callbacks run in its task.
size_t read_body(Exchange& ex, std::string_view chunk) {
    std::size_t bytes = chunk.size();
    if (ex.cancelled.load(std::memory_order_relaxed)) return 0;
    if (!ex.head_done && !head_complete(ex)) return 0;
    if (ex.redirecting) return bytes;  // the body of an answer we move past
    // Read past until the stream ends by itself or the drain time is over.
    if (ex.handed_over.load()) return bytes;
    if (ex.parser || ex.mode == Mode::sink) {
        bool full = false;
        {
            std::lock_guard lock(ex.mutex);
            full = ex.queued >= kMostHandedAhead;
            if (full) ex.paused = true;
        }
        // A server cannot fill memory faster than the caller reads.
        if (full) {
            // libcurl keeps this chunk and hands it over again once the transfer goes on. What
            // waits may not have woken the task yet (quiet events do not): the pause does, or
            // nobody would ever let the transfer go on.
            ex.paused_by_loop = true;
            ex.settled.notify_all();
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    if (ex.parser) {
        if (ex.parser->feed(chunk) == SseParser::Fed::too_large) {
            ex.event_overflow = true;
            return 0;
        }
        return bytes;
    }
    if (ex.delivered + bytes > ex.request.policy.body_cap) {
        ex.overflow = true;
        return 0;
    }
    ex.delivered += bytes;
    if (ex.mode == Mode::sink) {
        Delivery delivery;
        delivery.chunk = std::string(chunk);
        queue(ex, std::move(delivery));
        return bytes;
    }
    ex.response.body.append(chunk);
    return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    return guarded(ex, [&] { return read_body(ex, std::string_view(data, size * count)); });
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

// How long a parsed trust store serves new connections before it is read again, so a change to the
// system's certificates is seen without a restart.
constexpr long kTrustStoreLifetimeSeconds = 3600;

// libcurl keeps the trust store it parsed for the next TLS connection only while no CA folder is
// set, and Debian's libcurl names the system's certificate folder beside its bundle by default: every
// new connection would parse the whole bundle (some 140 certificates, 20-30 ms) on the loop's thread,
// and hold up every other transfer meanwhile. Where the bundle is there, it alone is the trust
// store: the system makes the folder from the same certificates. A system that has only the folder
// keeps it, as libcurl sets it. A caller's CA file is all its request trusts; the store parsed from
// it serves that file alone (libcurl keeps the last one parsed, with the file it came from).
void set_trust(CURL* handle, const Policy& policy) {
    static const bool system_bundle = [handle] {
        char* bundle = nullptr;
        return curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle && ::access(bundle, R_OK) == 0;
    }();
    if (policy.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, policy.ca_file->c_str());
    if (policy.ca_file || system_bundle) curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, kTrustStoreLifetimeSeconds);
}

// Sets the easy handle up for the hop the request now describes.
void prepare_hop(Exchange& ex, long timeout_ms) {
    CURL* handle = ex.easy;
    const Request& request = ex.request;
    const Policy& policy = request.policy;
    ex.header_list.reset();
    for (const auto& [name, value] : request.headers)
        append(ex.header_list, value.empty() ? name + ":" : name + ": " + value);
    // Sending the body at once beats a round trip for "100 Continue".
    append(ex.header_list, "Expect:");
    ex.connect_to_list.reset();
    for (const auto& entry : policy.connect_to) append(ex.connect_to_list, entry);

    curl_easy_setopt(handle, CURLOPT_PRIVATE, &ex);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A transfer whose name lookup still runs when it leaves the multi handle (cut at its
    // deadline, dropped, closed) leaves the lookup behind instead of waiting for it: the wait
    // would be on the loop's thread, and every transfer would wait with it. The lookup's thread
    // ends by itself when the system answers.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // Checked before each hop as well; the library's own list is the second lock on the door.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, ex.header_list.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, ex.error_buffer);
    // Rounded up, as the overall limit is: libcurl must never end a hop before its limit.
    auto connect_ms = std::chrono::ceil<std::chrono::milliseconds>(policy.connect_timeout).count();
    if (connect_ms > 0) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, ex.connect_to_list.get());
    set_trust(handle, policy);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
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
    ex.socket_errno = 0;
    ex.unwatched_errno = 0;
}

// Every transfer of the process runs in one libcurl multi handle on one thread of the client's
// own: a transfer that waits on its server costs a socket, not a thread, so streams that servers
// hold open hold up nobody else, however many there are. The loop waits in epoll and hands
// libcurl only the sockets that are ready and the timers that are due, so idle streams cost
// nothing per round either. What runs here only moves bytes: the head hook, copying a body
// under its cap and cutting events under theirs; whatever the caller does with them runs in its
// own task (see `run`).
//
// Nothing that waits may ever run on this thread: no caller callback but the head hook, no
// file, no lock held by a task across anything but a queue operation, and no libcurl call that
// waits, such as removing a transfer whose name lookup still runs (hence CURLOPT_QUICK_EXIT).
// Nor does the loop trust libcurl's timer to end a transfer: a timer libcurl sets can be
// replaced before it fires and never set again, so the loop holds every deadline itself, wakes
// at the nearest and ends an overdue transfer whatever libcurl says.
//
// The blocking form runs a loop of its own on the calling thread.
class TransferLoop {
public:
    static Result<std::unique_ptr<TransferLoop>> create() {
        init_curl_once();
        std::unique_ptr<TransferLoop> loop(new TransferLoop());
        loop->m_multi = curl_multi_init();
        loop->m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!loop->m_multi || loop->m_epoll < 0 || loop->m_wake < 0)
            return std::unexpected(make_error(Error::Kind::other, "could not create an HTTP handle"));
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = loop->m_wake;
        if (::epoll_ctl(loop->m_epoll, EPOLL_CTL_ADD, loop->m_wake, &wake) != 0)
            return std::unexpected(make_error(Error::Kind::other, "could not create an HTTP handle"));
        CURLM* multi = loop->m_multi;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, loop.get());
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, loop.get());
        // Connections kept idle for the next request to the same server.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
        // One transfer per connection, as each had when it ran alone: a stream a server holds
        // open never shares its connection with another request.
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        return loop;
    }
    ~TransferLoop() {
        for (auto& [raw, ex] : m_running) release_handle(*ex);
        for (CURL* easy : m_idle) curl_easy_cleanup(easy);
        if (m_multi) curl_multi_cleanup(m_multi);
        for (auto& [fd, watched] : m_watched) ::close(watched.own);
        if (m_wake >= 0) ::close(m_wake);
        if (m_epoll >= 0) ::close(m_epoll);
    }
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Any thread. The loop looks at the exchange again: it starts it the first time, and later
    // acts on a cancel, a request to go on after a pause, or the hand-over of its answer.
    void poke(std::shared_ptr<Exchange> ex) {
        {
            std::lock_guard lock(m_mutex);
            m_poked.push_back(std::move(ex));
        }
        // Only a loop that sleeps needs waking; one that is looking out sees the flag. Paired with
        // the loop's store to `m_asleep` and load of `m_pending` before it sleeps: one of the two
        // sides always sees the other.
        m_pending.store(true);
        if (!m_asleep.load()) return;
        std::uint64_t one = 1;
        // A full counter already wakes the loop.
        (void)!::write(m_wake, &one, sizeof one);
    }

    [[noreturn]] void run_forever() {
        for (;;) step();
    }

    // On the calling thread, until the exchange has ended.
    void run_until_ended(const std::shared_ptr<Exchange>& ex) {
        poke(ex);
        while (!ex->ended) step(ex.get());
    }

private:
    TransferLoop() = default;

    static constexpr long kKeptConnections = 16;
    static constexpr std::size_t kKeptHandles = 8;
    // The longest one wait for a timer lasts; a later one is waited for again.
    static constexpr int kLongestWaitMs = 60 * 60 * 1000;
    static constexpr int kEventsAtOnce = 64;
    static constexpr auto kLookOut = std::chrono::microseconds(250);

    // libcurl says which sockets it waits on, and for what.
    //
    // epoll watches a copy of each socket of the loop's own, never libcurl's number: libcurl can
    // close a socket before it says it no longer waits on it (a connection cut while it still
    // connects is closed at once, and let go of only after), and by then the number may belong to
    // anybody, another thread's new connection or a new socket of libcurl's. The copy is the
    // loop's until libcurl lets the socket go.
    //
    // An error returned to libcurl here would mark the multi handle dead, and every transfer, the
    // running ones and all those after, would fail from then on. A socket the loop cannot wait on
    // (no descriptor left for the copy, say) fails its own transfer instead, which the loop ends
    // once libcurl has returned.
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) {
        auto& self = *static_cast<TransferLoop*>(user);
        if (what == CURL_POLL_REMOVE) {
            self.unwatch(fd);
            return 0;
        }
        std::uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        if (int error = self.watch(fd, events); error != 0) {
            self.mark_unwatched(easy, error);
            return 0;
        }
        if (!known) curl_multi_assign(self.m_multi, fd, &self);
        return 0;
    }

    // libcurl's sockets are made here. A number that is still watched was closed by libcurl
    // without a word (a losing connect attempt, say) and is now used again: libcurl takes the new
    // socket for the one it had, so the watch moves on to it, waiting for what it waited for.
    //
    // A socket that cannot be had for want of descriptors fails the connection attempt, and the
    // transfer fails saying so.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto& ex = *static_cast<Exchange*>(user);
        TransferLoop& self = *ex.loop;
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) ex.socket_errno = errno;
            return CURL_SOCKET_BAD;
        }
        if (auto it = self.m_watched.find(fd); it != self.m_watched.end()) {
            std::uint32_t events = it->second.events;
            self.unwatch(fd);
            if (int error = self.watch(fd, events); error != 0) {
                ::close(fd);
                ex.socket_errno = error;
                return CURL_SOCKET_BAD;
            }
        }
        return fd;
    }

    // 0, or why the loop cannot wait on the socket.
    int watch(curl_socket_t fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        // Ready events name libcurl's number, which is what libcurl is handed.
        event.data.fd = fd;
        if (auto it = m_watched.find(fd); it != m_watched.end()) {
            if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, it->second.own, &event) != 0) return errno;
            it->second.events = events;
            return 0;
        }
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return errno;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, own, &event) != 0) {
            int error = errno;
            ::close(own);
            return error;
        }
        try {
            m_watched.emplace(fd, Watch{own, events});
        } catch (const std::bad_alloc&) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, own, nullptr);
            ::close(own);
            return ENOMEM;
        }
        return 0;
    }

    // Inside libcurl: the transfer is ended by end_unwatched once libcurl has returned. libcurl's
    // own handle for closing connections has no exchange; its connection just closes.
    void mark_unwatched(CURL* easy, int error) {
        Exchange* ex = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ex));
        if (!ex || ex->unwatched_errno != 0) return;
        ex->unwatched_errno = error;
        m_unwatched = true;
    }

    // After every call into libcurl that may wait on a socket.
    void end_unwatched() {
        if (!m_unwatched) return;
        m_unwatched = false;
        for (auto it = m_running.begin(); it != m_running.end();) {
            // end() takes the exchange out of the map.
            Exchange& ex = *(it++)->first;
            if (ex.unwatched_errno != 0 && !ex.ended)
                end(ex, resource_error("could not wait on the connection", ex.unwatched_errno));
        }
    }

    void unwatch(curl_socket_t fd) {
        auto it = m_watched.find(fd);
        if (it == m_watched.end()) return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.own, nullptr);
        ::close(it->second.own);
        m_watched.erase(it);
    }

    // libcurl's one timer: when it next wants to run for timeouts, connects and new transfers.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& self = *static_cast<TransferLoop*>(user);
        if (timeout_ms < 0)
            self.m_timer.reset();
        else
            self.m_timer = runtime::Clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    // One round: what was poked, a wait for ready sockets and due timers, what they finished.
    // The wait is skipped once `until` has ended.
    void step(const Exchange* until = nullptr) {
        std::vector<std::shared_ptr<Exchange>> poked;
        m_pending.store(false);
        {
            std::lock_guard lock(m_mutex);
            poked.swap(m_poked);
        }
        for (auto& ex : poked) look_at(ex);
        end_unwatched();
        // A transfer just added starts now rather than after another round.
        run_due_timer();
        read_done();
        end_overdue();
        if (until && until->ended) return;

        auto now = runtime::Clock::now();
        // Without a timer or a deadline due, the loop sleeps until it is poked or a socket has
        // something: an idle app wakes it never.
        std::optional<runtime::Clock::time_point> wake_at = m_timer;
        if (!m_deadlines.empty())
            wake_at = std::min(wake_at.value_or(m_deadlines.begin()->first), m_deadlines.begin()->first);
        int wait_ms = -1;
        if (wake_at)
            wait_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count(), 0, kLongestWaitMs));
        // Right after some work the loop looks out for more instead of sleeping: the next request
        // of a conversation usually comes within a few dozen µs of the last answer, and waking a
        // sleeping thread costs more than that.
        bool looking_out = now < m_look_out_until;
        if (looking_out) wait_ms = 0;
        if (wait_ms != 0) {
            m_asleep.store(true);
            if (m_pending.load()) wait_ms = 0;
        }
        epoll_event events[kEventsAtOnce];
        int ready = ::epoll_wait(m_epoll, events, kEventsAtOnce, wait_ms);
        m_asleep.store(false);
        if (ready > 0 || !poked.empty())
            m_look_out_until = runtime::Clock::now() + kLookOut;
        else if (looking_out)
            std::this_thread::yield();
        int running = 0;
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_wake) {
                std::uint64_t count = 0;
                (void)!::read(m_wake, &count, sizeof count);
                continue;
            }
            int mask = ((events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                       ((events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((events[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
            curl_multi_socket_action(m_multi, fd, mask, &running);
        }
        end_unwatched();
        run_due_timer();
        read_done();
        end_overdue();
    }

    // Files the transfer under the nearest of its ends, or takes it off the list.
    void refile(Exchange& ex) {
        std::optional<runtime::Clock::time_point> due = ex.deadline;
        auto nearest = [&due](runtime::Clock::time_point at) { due = std::min(due.value_or(at), at); };
        if (ex.connect_deadline) nearest(*ex.connect_deadline);
        if (ex.draining) nearest(ex.drain_until);
        if (due == ex.due) return;
        if (ex.due) m_deadlines.erase({*ex.due, &ex});
        ex.due = due;
        if (due) m_deadlines.emplace(*due, &ex);
    }

    // Ends every transfer past one of its ends, whatever libcurl's timer said.
    void end_overdue() {
        if (m_deadlines.empty()) return;
        auto now = runtime::Clock::now();
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
            Exchange& ex = *m_deadlines.begin()->second;
            if (ex.draining && now >= ex.drain_until) {
                // An answer the caller has, whose stream outstays its drain time.
                end(ex, make_error(Error::Kind::cancelled, "cancelled"));
            } else if (ex.deadline && now >= *ex.deadline) {
                end(ex, make_error(Error::Kind::timeout, "the request took too long"));
            } else if (ex.connect_deadline && now >= *ex.connect_deadline && !connected(ex)) {
                end(ex, make_error(Error::Kind::timeout, "could not connect in time"));
            } else {
                // Connected in time: only the other ends are left.
                ex.connect_deadline.reset();
                refile(ex);
            }
        }
    }

    // Whether the current hop got past connecting: its request went out (on a new connection or
    // one kept from before), or its answer began.
    static bool connected(const Exchange& ex) {
        curl_off_t sent_at = 0;
        return ex.head_done ||
               (curl_easy_getinfo(ex.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at > 0);
    }

    void run_due_timer() {
        if (!m_timer || runtime::Clock::now() < *m_timer) return;
        // Cleared first: libcurl sets the next one from inside the call.
        m_timer.reset();
        int running = 0;
        curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
        end_unwatched();
    }

    void read_done() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Exchange* ex = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ex));
            // The message is not to be read once its handle left the multi handle.
            CURLcode code = message->data.result;
            if (ex) hop_done(*ex, code);
        }
    }

    void look_at(const std::shared_ptr<Exchange>& shared) {
        Exchange& ex = *shared;
        if (ex.ended) return;
        if (!ex.started) {
            ex.started = true;
            m_running.emplace(&ex, shared);
            // A request dropped before its transfer started makes no connection.
            if (ex.cancelled.load()) return end(ex, make_error(Error::Kind::cancelled, "cancelled"));
            return start_hop(ex);
        }
        bool handed_over = ex.handed_over.load();
        if (ex.cancelled.load() && !handed_over) return end(ex, make_error(Error::Kind::cancelled, "cancelled"));
        bool resume = false;
        {
            std::lock_guard lock(ex.mutex);
            resume = std::exchange(ex.resume, false);
        }
        if (handed_over && !ex.draining) {
            // The rest of the stream is only read past, so a transfer paused for the task goes on.
            ex.draining = true;
            refile(ex);
            resume = true;
        }
        if (resume && ex.paused_by_loop && ex.in_multi) {
            ex.paused_by_loop = false;
            // The chunk handed over again may end the transfer (past the body cap, say): libcurl
            // then answers with the error and leaves the transfer where it is.
            if (CURLcode code = curl_easy_pause(ex.easy, CURLPAUSE_CONT); code != CURLE_OK) hop_done(ex, code);
        }
    }

    void start_hop(Exchange& ex) {
        if (ex.cancelled.load()) return end(ex, make_error(Error::Kind::cancelled, "cancelled"));
        auto now = runtime::Clock::now();
        long timeout_ms = 0;
        if (ex.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*ex.deadline - now).count();
            if (left <= 0) return end(ex, make_error(Error::Kind::timeout, "the request took too long"));
            timeout_ms = static_cast<long>(std::min<long long>(left, std::numeric_limits<long>::max()));
        }
        if (ex.easy) {
            // A followed redirect starts from a clean handle, as the first hop did: an option of
            // the hop before (a PUT's custom method after a 303, say) must not carry over.
            curl_easy_reset(ex.easy);
        } else if (!m_idle.empty()) {
            ex.easy = m_idle.back();
            m_idle.pop_back();
            curl_easy_reset(ex.easy);
        } else {
            ex.easy = curl_easy_init();
            if (!ex.easy) return end(ex, make_error(Error::Kind::other, "could not create an HTTP handle"));
        }
        prepare_hop(ex, timeout_ms);
        ex.loop = this;
        curl_easy_setopt(ex.easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(ex.easy, CURLOPT_OPENSOCKETDATA, &ex);
        auto connect_limit = ex.request.policy.connect_timeout;
        ex.connect_deadline.reset();
        if (connect_limit > runtime::Duration::zero() && connect_limit < runtime::Clock::time_point::max() - now)
            ex.connect_deadline = now + connect_limit;
        refile(ex);
        if (curl_multi_add_handle(m_multi, ex.easy) != CURLM_OK)
            return end(ex, make_error(Error::Kind::other, "could not start an HTTP transfer"));
        ex.in_multi = true;
    }

    void hop_done(Exchange& ex, CURLcode code) {
        ex.code = code;
        curl_easy_getinfo(ex.easy, CURLINFO_OS_ERRNO, &ex.os_errno);
        long status = 0;
        if (curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
            ex.response.status = status;
        if (!ex.head_done && code == CURLE_OK) guarded(ex, [&] { return head_complete(ex); });
        if (ex.parser) {
            ex.response.last_event_id = ex.parser->last_event_id();
            ex.response.retry_ms = ex.parser->retry_ms();
        }
        // Out of the multi handle before the next hop goes in, or the handle leaves for good.
        curl_multi_remove_handle(m_multi, ex.easy);
        ex.in_multi = false;
        if (ex.response.stopped) return end(ex, std::nullopt);
        if (ex.cancelled.load()) return end(ex, make_error(Error::Kind::cancelled, "cancelled"));
        if (ex.thrown) return end(ex, std::move(ex.thrown));
        if (ex.unwatched_errno != 0)
            return end(ex, resource_error("could not wait on the connection", ex.unwatched_errno));
        if (ex.socket_errno != 0 && code == CURLE_COULDNT_CONNECT)
            return end(ex, resource_error("could not open a connection", ex.socket_errno));
        if (ex.overflow) return end(ex, make_error(Error::Kind::too_large, "response too large"));
        if (ex.event_overflow) return end(ex, make_error(Error::Kind::too_large, "event too large"));
        if (code != CURLE_OK) return end(ex, curl_error(ex));
        if (!ex.redirecting) return end(ex, std::nullopt);
        if (++ex.hop > ex.request.policy.max_redirects) return end(ex, policy_error("too many redirects"));
        if (auto refused = next_hop(ex, ex.easy)) return end(ex, std::move(refused));
        start_hop(ex);
    }

    // The transfer is over: its outcome goes to the waiting task, its handle back to the idle ones.
    void end(Exchange& ex, std::optional<Error> failure) {
        if (failure && ex.head_done && !ex.redirecting) {
            failure->head = ex.response;
            failure->head->body.clear();
        }
        release_handle(ex);
        ex.ended = true;
        if (ex.due) m_deadlines.erase({*ex.due, &ex});
        ex.due.reset();
        {
            std::lock_guard lock(ex.mutex);
            ex.finished = true;
            ex.failure = std::move(failure);
            ex.result = std::move(ex.response);
        }
        ex.settled.notify_all();
        // Last: this may drop the exchange.
        m_running.erase(&ex);
    }

    void release_handle(Exchange& ex) {
        if (!ex.easy) return;
        // Mid-transfer this closes the connection: a cut answer is never reused.
        if (ex.in_multi) curl_multi_remove_handle(m_multi, ex.easy);
        ex.in_multi = false;
        if (m_idle.size() < kKeptHandles)
            m_idle.push_back(ex.easy);
        else
            curl_easy_cleanup(ex.easy);
        ex.easy = nullptr;
    }

    CURLM* m_multi = nullptr;
    int m_epoll = -1;
    int m_wake = -1;
    std::optional<runtime::Clock::time_point> m_timer;
    runtime::Clock::time_point m_look_out_until{};
    std::atomic<bool> m_asleep{false};
    // Some running transfer has a socket the loop could not wait on.
    bool m_unwatched = false;
    std::atomic<bool> m_pending{false};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Exchange>> m_poked;
    // The loop's own.
    std::unordered_map<Exchange*, std::shared_ptr<Exchange>> m_running;
    // Every running transfer that has an end the loop holds, by that end.
    std::set<std::pair<runtime::Clock::time_point, Exchange*>> m_deadlines;
    std::vector<CURL*> m_idle;
    // The sockets epoll watches for libcurl, by libcurl's number: the loop's own copy, and what
    // libcurl waits for.
    struct Watch {
        int own;
        std::uint32_t events;
    };
    std::unordered_map<curl_socket_t, Watch> m_watched;
};

// The loop every task's request runs in, made with its thread at the first request; an error
// when the thread or the loop cannot be made (the next request tries again).
Result<TransferLoop*> shared_loop() {
    static std::atomic<TransferLoop*> made{nullptr};
    if (TransferLoop* loop = made.load(std::memory_order_acquire)) return loop;
    static std::mutex making;
    std::lock_guard lock(making);
    if (TransferLoop* loop = made.load()) return loop;
    auto created = TransferLoop::create();
    if (!created) return std::unexpected(std::move(created.error()));
    TransferLoop* loop = created->get();
    try {
        std::thread([loop] { loop->run_forever(); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(
            make_error(Error::Kind::other, std::string("could not start a transfer thread: ") + e.code().message()));
    }
    // Never destroyed: its thread may be inside a transfer while the process exits.
    (void)created->release();
    made.store(loop, std::memory_order_release);
    return loop;
}

// Dropping the waiting task cuts its transfer, unless the answer was handed over at Flow::done.
struct CancelOnDrop {
    std::shared_ptr<Exchange> ex;
    TransferLoop* loop;
    bool armed = true;
    ~CancelOnDrop() {
        if (!armed || ex->handed_over.load()) return;
        ex->cancelled.store(true);
        loop->poke(ex);
    }
};

void set_deadline(Exchange& ex) {
    auto limit = ex.request.policy.timeout;
    // A limit too far off to add counts as none.
    if (limit > runtime::Duration::zero() && limit < runtime::Clock::time_point::max() - runtime::Clock::now())
        ex.deadline = runtime::Clock::now() + limit;
    ex.drain = ex.request.policy.drain;
}

// What a batch of deliveries ended with: everything taken (nothing), or the callback's stop or
// done at the delivery with that index.
struct Ending {
    std::size_t at = 0;
    Flow flow = Flow::go_on;
};

std::optional<Ending> deliver(const Exchange& ex, const Callbacks& callbacks, const Response& head,
                              std::deque<Delivery>& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (ex.cancelled.load(std::memory_order_relaxed)) return Ending{i, Flow::stop};
        Flow flow = ex.mode == Mode::events ? callbacks.on_event(head, std::move(batch[i].event))
                                            : callbacks.sink(head, batch[i].chunk);
        if (flow != Flow::go_on) return Ending{i, ex.mode == Mode::events ? flow : Flow::stop};
    }
    return std::nullopt;
}

// The task of one request. The transfer starts the moment the task does, and the time limit
// counts from then. Whatever the transfer hands over, the caller's callbacks take here: event
// callbacks on the runtime, body sinks, which may write files, on the blocking pool.
runtime::Task<Result<Response>> run(std::shared_ptr<Exchange> ex, Callbacks given = {}) {
    // Shared with a sink's delivery on the blocking pool, which may outlive a dropped task.
    auto callbacks = std::make_shared<const Callbacks>(std::move(given));
    set_deadline(*ex);
    if (auto refused = check_destination(ex->request.url, ex->request.policy)) co_return std::unexpected(*refused);
    auto loop = shared_loop();
    if (!loop) co_return std::unexpected(std::move(loop.error()));
    CancelOnDrop guard{ex, *loop};
    (*loop)->poke(ex);
    Response head;
    bool have_head = false;
    for (;;) {
        auto seen = ex->settled.generation();
        std::deque<Delivery> batch;
        bool finished = false;
        bool resume = false;
        {
            std::lock_guard lock(ex->mutex);
            batch.swap(ex->deliveries);
            ex->queued = 0;
            if (!have_head && ex->head) {
                head = *ex->head;
                have_head = true;
            }
            resume = std::exchange(ex->paused, false);
            if (resume) ex->resume = true;
            finished = ex->finished;
        }
        if (resume) (*loop)->poke(ex);
        if (batch.empty()) {
            if (finished) break;
            auto waiting = ex->settled.wait_past(seen);
            co_await std::move(waiting);
            continue;
        }
        std::optional<Ending> ending;
        if (ex->mode == Mode::sink) {
            auto shared_batch = std::make_shared<std::deque<Delivery>>(std::move(batch));
            auto outcome = std::make_shared<std::optional<Ending>>();
            auto delivering = runtime::run_blocking([ex, callbacks, head, shared_batch, outcome] {
                *outcome = deliver(*ex, *callbacks, head, *shared_batch);
            });
            co_await std::move(delivering);
            ending = *outcome;
            batch = std::move(*shared_batch);
        } else {
            ending = deliver(*ex, *callbacks, head, batch);
        }
        if (!ending) continue;
        Response answer = head;
        answer.stopped = true;
        answer.last_event_id = batch[ending->at].last_event_id;
        answer.retry_ms = batch[ending->at].retry_ms;
        if (ending->flow == Flow::done) {
            // The rest of the stream is read past for the drain time, so its connection survives.
            ex->drain_until = runtime::Clock::now() + ex->drain;
            ex->handed_over.store(true);
            (*loop)->poke(ex);
        }
        co_return answer;
    }
    guard.armed = false;
    std::lock_guard lock(ex->mutex);
    if (ex->failure) co_return std::unexpected(std::move(*ex->failure));
    co_return std::move(ex->result);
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
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    set_deadline(*ex);
    if (auto refused = check_destination(ex->request.url, ex->request.policy)) return std::unexpected(*refused);
    auto loop = TransferLoop::create();
    if (!loop) return std::unexpected(std::move(loop.error()));
    (*loop)->run_until_ended(ex);
    loop->reset();
    if (ex->failure) return std::unexpected(std::move(*ex->failure));
    return std::move(ex->result);
}

runtime::Task<Result<Response>> send_streaming(Request request, BodySink sink) {
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    ex->mode = Mode::sink;
    return run(std::move(ex), Callbacks{.sink = std::move(sink), .on_event = {}});
}

runtime::Task<Result<Response>> send_events(Request request, std::size_t event_cap, EventSink on_event) {
    auto ex = std::make_shared<Exchange>();
    ex->request = std::move(request);
    ex->mode = Mode::events;
    ex->event_cap = event_cap;
    return run(std::move(ex), Callbacks{.sink = {}, .on_event = std::move(on_event)});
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
