// The HTTP client's policy against scripted loopback servers: what a redirect may do, how large
// a body or an event may grow, and how a callback or a dropped task ends a transfer.

#include "http/http_client.hpp"
#include "runtime/oneshot.hpp"
#include "support/loopback_tls.hpp"
#include "support/pings.hpp"
#include "support/process_usage.hpp"
#include "support/scripted_http_server.hpp"
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// A name lookup that hangs, as behind a VPN that is down or a DNS server that never answers: one
// name of a reserved domain waits for as long as the test says and is then not found; every other
// name is looked up by the system as usual. libcurl looks names up through this function, on
// threads of its own; defined in the test program, it comes before the C library's.
namespace {
constexpr std::string_view kSlowName = "slow-lookup.invalid";
std::atomic<int> g_slow_lookup_ms{0};
}  // namespace

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict found) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static auto system_lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && node == kSlowName) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_lookup_ms.load()));
        return EAI_NONAME;
    }
    return system_lookup(node, service, hints, found);
}

// What the test's own threads do with descriptors, so a test can tell whether epoll was asked
// about a number that the same thread had closed and not opened again: libcurl's loop opens and
// closes its sockets on the loop's thread, and a number it closed may already belong to somebody
// else (another thread's accept, a file), whose descriptor the loop must never touch.
namespace {
std::atomic<bool> g_watching_descriptors{false};
std::atomic<int> g_closed_descriptor_uses{0};
constexpr int kWatchedDescriptors = 1 << 16;
thread_local std::bitset<kWatchedDescriptors> t_closed;

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void opened(int fd) {
    if (fd >= 0 && fd < kWatchedDescriptors) t_closed.reset(static_cast<std::size_t>(fd));
}
}  // namespace

extern "C" int close(int fd) {
    static auto system_close = next_definition<int (*)(int)>("close");
    if (g_watching_descriptors.load(std::memory_order_relaxed) && fd >= 0 && fd < kWatchedDescriptors)
        t_closed.set(static_cast<std::size_t>(fd));
    return system_close(fd);
}

extern "C" int socket(int domain, int type, int protocol) {
    static auto system_socket = next_definition<int (*)(int, int, int)>("socket");
    int fd = system_socket(domain, type, protocol);
    opened(fd);
    return fd;
}

extern "C" int socketpair(int domain, int type, int protocol, int pair[2]) {
    static auto system_socketpair = next_definition<int (*)(int, int, int, int*)>("socketpair");
    int result = system_socketpair(domain, type, protocol, pair);
    if (result == 0) {
        opened(pair[0]);
        opened(pair[1]);
    }
    return result;
}

// The loop keeps copies of sockets of its own.
extern "C" int fcntl(int fd, int command, ...) {
    static auto system_fcntl = next_definition<int (*)(int, int, ...)>("fcntl");
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    int result = system_fcntl(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) opened(result);
    return result;
}

extern "C" int epoll_ctl(int epoll, int op, int fd, struct epoll_event* event) {
    static auto system_epoll_ctl = next_definition<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
    if (g_watching_descriptors.load(std::memory_order_relaxed) && fd >= 0 && fd < kWatchedDescriptors &&
        t_closed.test(static_cast<std::size_t>(fd)))
        g_closed_descriptor_uses.fetch_add(1);
    return system_epoll_ctl(epoll, op, fd, event);
}

// How often this process opens one file to read it (a trust store: OpenSSL reads one through the C
// library's fopen). Defined in the test program, these come before the C library's.
namespace {
std::atomic<const char*> g_counted_file{nullptr};
std::atomic<int> g_counted_opens{0};

void count_open(const char* path) {
    const char* counted = g_counted_file.load();
    if (path && counted && std::strcmp(path, counted) == 0) g_counted_opens.fetch_add(1);
}
}  // namespace

extern "C" FILE* fopen(const char* __restrict path, const char* __restrict mode) {
    static auto system_fopen = next_definition<FILE* (*)(const char*, const char*)>("fopen");
    count_open(path);
    return system_fopen(path, mode);
}

extern "C" FILE* fopen64(const char* __restrict path, const char* __restrict mode) {
    static auto system_fopen64 = next_definition<FILE* (*)(const char*, const char*)>("fopen64");
    count_open(path);
    return system_fopen64(path, mode);
}

// Memory that runs short on cue: an allocation of exactly the size set fails, as when the system
// has none left. Every other allocation is served as usual.
namespace {
std::atomic<std::size_t> g_failing_allocation{0};
}  // namespace

void* operator new(std::size_t size) {
    if (size != 0 && size == g_failing_allocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace ovra::http {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;
using test::Pings;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using test::ScriptedRequest;

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

TEST(HttpClient, RedirectsAreReturnedUnlessFollowedAndNeverCarryCredentialsAway) {
    ScriptedHttpServer other([](const ScriptedRequest&) { return ScriptedReply::json(200, R"({"from":"other"})"); });
    struct Case {
        const char* name;
        int status;
        Redirects redirects;
        std::string method;
        long want_status;
        // What the other origin receives; empty when nothing reaches it.
        std::string want_other_method;
    };
    const Case cases[] = {
        {"302 not followed", 302, Redirects::none, "POST", 302, ""},
        {"307 not followed", 307, Redirects::none, "POST", 307, ""},
        {"308 not followed", 308, Redirects::none, "POST", 308, ""},
        {"302 followed turns a POST into a GET", 302, Redirects::follow, "POST", 200, "GET"},
        {"303 followed", 303, Redirects::follow, "POST", 200, "GET"},
        {"307 followed keeps the method and body", 307, Redirects::follow, "POST", 200, "POST"},
        {"308 followed keeps the method and body", 308, Redirects::follow, "POST", 200, "POST"},
        {"303 followed turns a PUT into a GET", 303, Redirects::follow, "PUT", 200, "GET"},
        {"303 followed turns a DELETE into a GET", 303, Redirects::follow, "DELETE", 200, "GET"},
        {"303 followed turns a PATCH into a GET", 303, Redirects::follow, "PATCH", 200, "GET"},
        {"302 followed keeps a PUT and its body", 302, Redirects::follow, "PUT", 200, "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = other.requests().size();
        ScriptedHttpServer first(
            [&](const ScriptedRequest&) { return ScriptedReply::redirect(c.status, other.url("/landing")); });
        Request request = get(first.url("/start"));
        request.method = c.method;
        request.body = "secret=1";
        request.headers = {{"Authorization", "Bearer tok"}, {"Cookie", "a=b"}, {"X-Kept", "yes"}};
        request.policy.redirects = c.redirects;
        auto result = block_on(send(std::move(request)));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, c.want_status);
        ASSERT_EQ(first.requests().size(), 1u);
        EXPECT_EQ(first.requests()[0].header("authorization"), "Bearer tok");
        auto seen = other.requests();
        if (c.want_other_method.empty()) {
            EXPECT_EQ(seen.size(), before);
            EXPECT_EQ(result->effective_url, first.url("/start"));
            continue;
        }
        ASSERT_EQ(seen.size(), before + 1);
        const auto& hop = seen.back();
        EXPECT_EQ(hop.method, c.want_other_method);
        EXPECT_EQ(hop.body, c.want_other_method == "GET" ? "" : "secret=1");
        EXPECT_EQ(hop.header("content-length"), c.want_other_method == "GET" ? "" : "8");
        EXPECT_EQ(hop.header("authorization"), "");
        EXPECT_EQ(hop.header("cookie"), "");
        EXPECT_EQ(hop.header("x-kept"), "yes");
        EXPECT_EQ(result->body, R"({"from":"other"})");
        EXPECT_EQ(result->effective_url, other.url("/landing"));
    }
}

TEST(HttpClient, AFollowedRedirectStaysWithinTheProtocolRuleAndTheHopLimit) {
    ScriptedHttpServer loop;
    loop.set_script([&](const ScriptedRequest& r) {
        return r.path() == "/away"  ? ScriptedReply::redirect(302, "http://192.0.2.1/take")
               : r.path() == "/ftp" ? ScriptedReply::redirect(302, "ftp://127.0.0.1/file")
                                    : ScriptedReply::redirect(302, loop.url("/again"));
    });
    struct Case {
        const char* name;
        std::string path;
        std::string want_text;
    };
    const Case cases[] = {
        {"to plain http off loopback", "/away", "plain http is not allowed"},
        {"to another protocol", "/ftp", "protocol not allowed: ftp"},
        {"round and round", "/again", "too many redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(loop.url(c.path));
        request.policy.redirects = Redirects::follow;
        request.policy.max_redirects = 3;
        auto result = block_on(send(std::move(request)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::policy);
        EXPECT_EQ(result.error().text, c.want_text);
    }
}

TEST(HttpClient, DestinationsFollowTheProtocolRule) {
    struct Case {
        const char* url;
        const char* from;
        bool allow_http;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com/a", nullptr, false, true},
        {"http://example.com/a", nullptr, false, false},
        {"http://example.com/a", nullptr, true, true},
        {"http://127.0.0.1:9/a", nullptr, false, true},
        {"http://127.8.9.10/a", nullptr, false, true},
        {"http://[::1]:9/a", nullptr, false, true},
        {"http://localhost:9/a", nullptr, false, true},
        {"http://127.0.0.1.example.com/a", nullptr, false, false},
        {"ftp://127.0.0.1/a", nullptr, true, false},
        {"file:///etc/passwd", nullptr, true, false},
        {"not a url", nullptr, true, false},
        // Never down from https, loopback or not, whatever the caller allows.
        {"http://127.0.0.1:9/a", "https://127.0.0.1:9/b", true, false},
        {"http://example.com/a", "https://example.com/b", true, false},
        {"https://example.org/a", "http://127.0.0.1:9/b", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " from " + (c.from ? c.from : "-"));
        Policy policy;
        policy.allow_http = c.allow_http;
        auto refused =
            check_destination(c.url, policy, c.from ? std::optional<std::string_view>(c.from) : std::nullopt);
        EXPECT_EQ(!refused, c.allowed) << (refused ? refused->text : "");
        if (refused) {
            EXPECT_EQ(refused->kind, Error::Kind::policy);
        }
    }
}

TEST(HttpClient, BodiesAndEventsAreCapped) {
    const std::string body(1000, 'b');
    ScriptedHttpServer server([&](const ScriptedRequest& r) {
        if (r.path() == "/events") return ScriptedReply::events("data: small\n\ndata: " + body + "\n\n");
        if (r.path() == "/endless-line") return ScriptedReply::events("data: " + body + body + body);
        return ScriptedReply::with(200, {{"Content-Type", "text/plain"}}, body);
    });
    {
        Request request = get(server.url("/body"));
        request.policy.body_cap = body.size();
        auto exact = block_on(send(request));
        ASSERT_TRUE(exact) << exact.error().text;
        EXPECT_EQ(exact->body, body);
        request.policy.body_cap = body.size() - 1;
        auto over = block_on(send(request));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, Error::Kind::too_large);
        EXPECT_EQ(over.error().text, "response too large");
        // The streaming form counts what it hands over the same way.
        std::size_t handed = 0;
        auto streamed = block_on(send_streaming(request, [&](const Response&, std::string_view chunk) {
            handed += chunk.size();
            return Flow::go_on;
        }));
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().kind, Error::Kind::too_large);
        EXPECT_LT(handed, body.size());
    }
    for (const char* path : {"/events", "/endless-line"}) {
        SCOPED_TRACE(path);
        std::vector<std::string> seen;
        auto result = block_on(send_events(get(server.url(path)), 500, [&](const Response&, SseEvent e) {
            seen.push_back(e.data);
            return Flow::go_on;
        }));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::too_large);
        EXPECT_EQ(result.error().text, "event too large");
        EXPECT_EQ(seen,
                  std::string(path) == "/events" ? std::vector<std::string>{"small"} : std::vector<std::string>{});
    }
    // An answer that is not an event stream is held as a body, under the body cap.
    auto plain =
        block_on(send_events(get(server.url("/body")), 10, [](const Response&, SseEvent) { return Flow::go_on; }));
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_FALSE(plain->event_stream);
    EXPECT_EQ(plain->body, body);
}

TEST(HttpClient, CallbacksEndTransfersThatNeverEnd) {
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.path() == "/events")
            return ScriptedReply::events("id: 1\nretry: 250\ndata: \n\nid: 2\ndata: {\"id\":7}\n\ndata: later\n\n");
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nfirst chunk", true};
    });
    std::vector<std::string> events;
    auto result = block_on(send_events(get(server.url("/events")), 1024, [&](const Response& head, SseEvent e) {
        EXPECT_EQ(head.status, 200);
        events.push_back(e.data);
        return e.data == R"({"id":7})" ? Flow::stop : Flow::go_on;
    }));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(result->stopped);
    EXPECT_TRUE(result->event_stream);
    EXPECT_EQ(events, (std::vector<std::string>{"", R"({"id":7})"}));
    EXPECT_EQ(result->last_event_id, "2");
    EXPECT_EQ(result->retry_ms, 250u);
    EXPECT_TRUE(server.wait_for_hang_up());

    std::string got;
    auto streamed =
        block_on(send_streaming(get(server.url("/bytes")), [&](const Response& head, std::string_view chunk) {
            EXPECT_EQ(head.header("content-type"), "application/octet-stream");
            got += chunk;
            return Flow::stop;
        }));
    ASSERT_TRUE(streamed) << streamed.error().text;
    EXPECT_TRUE(streamed->stopped);
    EXPECT_EQ(got, "first chunk");
}

// A callback slower than its server: the transfer waits for it rather than piling the answer
// up, and every byte and every event still arrives, in order.
TEST(HttpClient, ASlowCallbackGetsEverythingInOrder) {
    std::string body;
    for (int i = 0; body.size() < 4 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
    std::string stream;
    for (int i = 0; i < 3000; ++i) stream += "data: " + std::to_string(i) + std::string(1000, '.') + "\n\n";
    ScriptedHttpServer server([&](const ScriptedRequest& r) {
        if (r.path() == "/events") return ScriptedReply::with(200, {{"Content-Type", "text/event-stream"}}, stream);
        if (r.path() == "/in-pieces") {
            ScriptedReply reply{
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMostHandedAhead + 2) + "\r\n\r\n1", false};
            reply.later = {{100ms, std::string(kMostHandedAhead, 'q')}, {300ms, "!"}};
            return reply;
        }
        return ScriptedReply::with(200, {{"Content-Type", "application/octet-stream"}}, body);
    });
    Request request = get(server.url("/body"));
    request.policy.body_cap = body.size();
    std::string got;
    int calls = 0;
    auto streamed = block_on(send_streaming(request, [&](const Response&, std::string_view chunk) {
        if (++calls % 16 == 1) std::this_thread::sleep_for(1ms);
        got += chunk;
        return Flow::go_on;
    }));
    ASSERT_TRUE(streamed) << streamed.error().text;
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes";

    // A cap passed by a chunk that waited out a pause: the callback sleeps on the first byte while
    // the next ones fill the queue to the brim, and the byte past the cap comes after them. It
    // fails at once, not when its time limit (far off here) ends it.
    Request capped_request = get(server.url("/in-pieces"));
    capped_request.policy.body_cap = 1 + kMostHandedAhead;
    capped_request.policy.timeout = 120s;
    std::size_t handed = 0;
    auto capped = block_on(
        runtime::with_timeout(10s, send_streaming(capped_request, [&](const Response&, std::string_view chunk) {
                                  if (handed == 0) std::this_thread::sleep_for(600ms);
                                  handed += chunk.size();
                                  return Flow::go_on;
                              })));
    ASSERT_TRUE(capped) << "no end within 10 s";
    ASSERT_FALSE(*capped);
    EXPECT_EQ(capped->error().kind, Error::Kind::too_large) << capped->error().text;
    EXPECT_EQ(handed, capped_request.policy.body_cap);

    std::vector<int> numbers;
    auto events = block_on(send_events(get(server.url("/events")), 2048, [&](const Response&, SseEvent e) {
        if (numbers.size() % 64 == 0) std::this_thread::sleep_for(1ms);
        numbers.push_back(std::stoi(e.data));
        return Flow::go_on;
    }));
    ASSERT_TRUE(events) << events.error().text;
    ASSERT_EQ(numbers.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(numbers[i], i);
}

// The head hook sees only the final answer's head, neither a redirect being followed nor an
// interim 1xx one, and ending the transfer there spares waiting for a body that never comes.
TEST(HttpClient, TheHeadHookEndsAnAnswerAtItsHead) {
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.path() == "/start") return ScriptedReply::redirect(302, "/held");
        if (r.path() == "/held")
            return ScriptedReply{
                "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                "HTTP/1.1 401 Scripted\r\nWWW-Authenticate: Bearer\r\nContent-Length: 100\r\n\r\n",
                true};
        return ScriptedReply::json(200, "{}");
    });
    std::vector<long> heads;
    Request request = get(server.url("/start"));
    request.policy.redirects = Redirects::follow;
    request.on_head = [&heads](const Response& head) {
        heads.push_back(head.status);
        return Flow::stop;
    };
    auto result = block_on(send(std::move(request)));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(result->stopped);
    EXPECT_EQ(result->status, 401);
    EXPECT_EQ(result->header("www-authenticate"), "Bearer");
    EXPECT_TRUE(result->body.empty());
    EXPECT_EQ(heads, std::vector<long>{401});
    EXPECT_TRUE(server.wait_for_hang_up());

    // Going on leaves the answer whole.
    heads.clear();
    Request plain = get(server.url("/plain"));
    plain.on_head = [&heads](const Response& head) {
        heads.push_back(head.status);
        return Flow::go_on;
    };
    auto whole = block_on(send(std::move(plain)));
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_FALSE(whole->stopped);
    EXPECT_EQ(whole->body, "{}");
    EXPECT_EQ(heads, std::vector<long>{200});
}

// Flow::done answers the caller at once; what the server sends after it never reaches the
// callback, and a stream it holds open is cut once the drain time is over.
TEST(HttpClient, ACallerIsAnsweredAtDoneWhateverTheStreamDoesNext) {
    const std::string stream = "id: 1\ndata: one\n\ndata: two\n\n";
    ScriptedHttpServer server([&](const ScriptedRequest& r) {
        if (r.path() == "/held") return ScriptedReply::events(stream);
        return ScriptedReply::with(200, {{"Content-Type", "text/event-stream"}}, stream);
    });
    for (const char* path : {"/ends", "/held"}) {
        SCOPED_TRACE(path);
        Request request = get(server.url(path));
        request.policy.timeout = runtime::Duration::zero();
        request.policy.drain = 50ms;
        auto seen = std::make_shared<std::vector<std::string>>();
        auto result = block_on(send_events(request, 1024, [seen](const Response&, SseEvent e) {
            seen->push_back(e.data);
            return Flow::done;
        }));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_TRUE(result->stopped);
        EXPECT_TRUE(result->event_stream);
        EXPECT_EQ(result->last_event_id, "1");
        EXPECT_EQ(*seen, std::vector<std::string>{"one"});
    }
    EXPECT_TRUE(server.wait_for_hang_up());
}

TEST(HttpClient, DroppingTheTaskAbortsTheTransfer) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::events("data: one\n\n"); });
    auto [sender, receiver] = runtime::OneShot<int>::channel();
    auto first_event = std::make_shared<runtime::OneShot<int>::Sender>(std::move(sender));
    auto stream = send_events(get(server.url("/events")), 1024, [first_event](const Response&, SseEvent) {
        first_event->send(1);
        return Flow::go_on;
    });
    auto won = block_on(runtime::race(std::move(stream), receiver.recv()));
    EXPECT_EQ(won.index(), 1u);
    EXPECT_TRUE(server.wait_for_hang_up());
}

TEST(HttpClient, TimeLimitsEndAStalledAnswer) {
    ScriptedHttpServer server([](const ScriptedRequest&) {
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true};
    });
    Request request = get(server.url("/slow"));
    // The head must arrive within the limit, on a loaded machine too.
    request.policy.timeout = 2s;
    auto result = block_on(send(std::move(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::timeout);
    // The head had arrived: its status goes with the failure, the partial body does not.
    ASSERT_TRUE(result.error().head);
    EXPECT_EQ(result.error().head->status, 200);
    EXPECT_EQ(result.error().head->header("content-length"), "100");
    EXPECT_TRUE(result.error().head->body.empty());

    int port = 0;
    {
        ScriptedHttpServer gone;
        port = gone.port();
    }
    auto refused = block_on(send(get("http://127.0.0.1:" + std::to_string(port) + "/")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::connect);
    EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);
    EXPECT_FALSE(refused.error().head);
}

// A name lookup that hangs is left behind when its request ends, whether its limit ran out or its
// caller dropped it: the transfer loop never waits for it, so requests to anyone else go on being
// answered at once meanwhile.
TEST(HttpClient, ASlowNameLookupHoldsUpNobodyElse) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLookup = 4s;
    g_slow_lookup_ms = static_cast<int>(std::chrono::milliseconds(kLookup).count());
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, "{}"); });
    ASSERT_TRUE(block_on(send(get(server.url("/warm")))));
    struct Case {
        const char* name;
        // The request's own limit, or when its caller drops it.
        std::chrono::milliseconds limit;
        bool dropped;
    };
    const Case cases[] = {
        {"its limit runs out", 1000ms, false},
        {"its caller drops it", 300ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pings others(server.url("/meanwhile"));
        Request slow = get("http://" + std::string(kSlowName) + "/");
        slow.policy.allow_http = true;
        slow.policy.timeout = c.dropped ? runtime::Duration::zero() : c.limit;
        auto started = Clock::now();
        if (c.dropped) {
            auto dropped = block_on(runtime::with_timeout(c.limit, send(std::move(slow))));
            EXPECT_FALSE(dropped) << "the slow request was answered before it was dropped";
        } else {
            auto ended = block_on(runtime::with_timeout(20s, send(std::move(slow))));
            ASSERT_TRUE(ended) << "no end within 20 s";
            ASSERT_FALSE(*ended);
            EXPECT_EQ(ended->error().kind, Error::Kind::timeout) << ended->error().text;
        }
        EXPECT_LT(Clock::now() - started, c.limit + 1500ms);
        // Until the lookup is over, and a little longer.
        std::this_thread::sleep_until(started + kLookup + 500ms);
        others.stop();
        EXPECT_EQ(others.failed(), 0);
        EXPECT_LE(others.longest(), 250ms) << "a request to 127.0.0.1 waited " << others.longest().count() << " ms";
    }
}

// However libcurl's own timer goes, every request ends at its own limit: requests in turn with
// limits of a few milliseconds, each on a connection kept from the request before, to a server
// that answers the head at once and holds the rest of the body.
TEST(HttpClient, EveryTimeLimitEndsItsRequest) {
    using Clock = std::chrono::steady_clock;
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.path() == "/kept") return ScriptedReply::json(200, "{}");
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true};
    });
    constexpr int kRequests = 300;
    Clock::duration latest{};
    int late = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto kept = block_on(send(get(server.url("/kept"))));
        ASSERT_TRUE(kept) << kept.error().text;
        Request held = get(server.url("/held"));
        auto limit = std::chrono::microseconds(1000 + (i % 16) * 100);
        held.policy.timeout = limit;
        auto started = Clock::now();
        auto ended = block_on(runtime::with_timeout(5s, send(std::move(held))));
        auto past = Clock::now() - started - limit;
        ASSERT_TRUE(ended) << "request " << i << " with a limit of " << limit.count() << " µs had not ended after 5 s";
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().kind, Error::Kind::timeout) << ended->error().text;
        latest = std::max(latest, past);
        if (past > 200ms) ++late;
    }
    EXPECT_EQ(late, 0) << "the latest ended " << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()
                       << " ms past its limit";
}

// Requests that end every way at once, many side by side: answered, past limits of a few
// milliseconds, dropped by their callers at random, during a name lookup, between redirect hops.
// Each ends, and the loop never asks epoll about a socket that libcurl already closed.
TEST(HttpClient, RequestsEndingEveryWayAtOnceEachEndAndTouchNoClosedSocket) {
    constexpr int kWorkers = 16;
    constexpr int kEach = 150;
    g_slow_lookup_ms = 3;
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.path() == "/answered") return ScriptedReply::json(200, "{}");
        if (r.path() == "/hop") return ScriptedReply::redirect(307, "/held");
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true};
    });
    ASSERT_TRUE(block_on(send(get(server.url("/answered")))));
    enum class Way { answered, limit, dropped, lookup_limit, lookup_dropped, hop_limit, hop_dropped, count };
    std::atomic<int> unended{0};
    auto worker = [&](unsigned seed) -> runtime::Task<void> {
        std::mt19937 random(seed);
        for (int i = 0; i < kEach; ++i) {
            auto way = static_cast<Way>(random() % static_cast<unsigned>(Way::count));
            auto within = std::chrono::microseconds(500 + random() % 2500);
            Request request = get(server.url("/held"));
            if (way == Way::answered) request = get(server.url("/answered"));
            if (way == Way::lookup_limit || way == Way::lookup_dropped) {
                request = get("http://" + std::string(kSlowName) + "/");
                request.policy.allow_http = true;
            }
            if (way == Way::hop_limit || way == Way::hop_dropped) {
                request = get(server.url("/hop"));
                request.policy.redirects = Redirects::follow;
            }
            bool dropped = way == Way::dropped || way == Way::lookup_dropped || way == Way::hop_dropped;
            request.policy.timeout = dropped ? runtime::Duration::zero() : runtime::Duration(within);
            auto limit = dropped ? runtime::Duration(within) : runtime::Duration(5s);
            auto ended = co_await runtime::with_timeout(limit, send(std::move(request)));
            if (!ended && !dropped) unended.fetch_add(1);
        }
    };
    g_closed_descriptor_uses = 0;
    g_watching_descriptors = true;
    std::vector<runtime::TaskHandle> workers;
    for (unsigned w = 0; w < kWorkers; ++w) workers.push_back(runtime::spawn(worker(w + 1)));
    for (const auto& w : workers) block_on(w.join());
    // Whatever the loop still has to do with the dropped ones.
    ASSERT_TRUE(block_on(runtime::with_timeout(20s, send(get(server.url("/answered"))))));
    g_watching_descriptors = false;
    EXPECT_EQ(unended.load(), 0) << "requests that had not ended 5 s after their limit";
    EXPECT_EQ(g_closed_descriptor_uses.load(), 0) << "times epoll was asked about a socket libcurl had closed";
}

// Events without data only move the stream's resume point: however many a server sends, they
// cost no memory to speak of and hold up neither the events after them nor the end of the
// stream.
TEST(HttpClient, EventsWithoutDataCostNoMemoryAndHoldUpNothing) {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's shadow grows with every address touched, whatever is held: there only the
    // order and the end of the stream count.
    constexpr std::size_t kVolume = 1u << 20;
    constexpr bool kMemoryCounts = false;
#else
    constexpr std::size_t kVolume = 100u << 20;
    constexpr bool kMemoryCounts = true;
#endif
    constexpr long long kMostGrowth = 16ll << 20;
    // The transfer loop and its thread exist before anything is counted.
    ScriptedHttpServer warm_up([](const ScriptedRequest&) { return ScriptedReply::json(200, "{}"); });
    ASSERT_TRUE(block_on(send(get(warm_up.url("/")))));
    struct Case {
        const char* name;
        std::string event;
    };
    const Case cases[] = {
        {"data alone", "data:\n\n"},
        {"named", "event: x\ndata:\n\n"},
        {"with an id", "id: 7\ndata:\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string block;
        while (block.size() < 64 * 1024) block += c.event;
        ScriptedHttpServer server([&](const ScriptedRequest&) {
            ScriptedReply reply = ScriptedReply::events("");
            reply.repeated = block;
            reply.times = kVolume / block.size();
            reply.later = {{0ms, "id: last\ndata: real\n\n"}};
            return reply;
        });
        Request request = get(server.url("/events"));
        request.policy.timeout = runtime::Duration::zero();
        test::reset_peak_resident();
        long long before = test::resident_bytes();
        std::vector<std::string> seen;
        auto result = block_on(
            runtime::with_timeout(60s, send_events(std::move(request), 1024, [&seen](const Response&, SseEvent e) {
                                      if (e.data.empty()) return Flow::go_on;
                                      seen.push_back(e.data);
                                      return Flow::stop;
                                  })));
        long long grown = test::peak_resident_bytes() - before;
        ASSERT_TRUE(result) << "the event after them had not arrived in 60 s";
        ASSERT_TRUE(*result) << (*result).error().text;
        EXPECT_EQ(seen, std::vector<std::string>{"real"});
        EXPECT_EQ((*result)->last_event_id, "last");
        if (kMemoryCounts) {
            EXPECT_LE(grown, kMostGrowth) << "memory grew by " << (grown >> 20) << " MiB";
        }
    }
}

// A server may make the resume point as long as an event may be. Every later event carries the
// resume point, and none may cost its size again: not in memory, and not in work on the loop's
// thread, which every other request waits for meanwhile.
TEST(HttpClient, ALongResumePointHoldsUpNothingAndCostsNoMemoryPerEvent) {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's shadow grows with every address touched and every copy is slow there: only
    // the events and the end of the stream count.
    constexpr std::size_t kIdMiB = 4;
    constexpr bool kFiguresCount = false;
#else
    constexpr std::size_t kIdMiB = 60;
    constexpr bool kFiguresCount = true;
#endif
    constexpr long long kMostGrowth = 256ll << 20;
    constexpr int kEvents = 8;
    ScriptedHttpServer others([](const ScriptedRequest&) { return ScriptedReply::json(200, "{}"); });
    ASSERT_TRUE(block_on(send(get(others.url("/warm")))));
    std::string events;
    for (int i = 0; i < kEvents; ++i) events += "data: " + std::to_string(i) + "\n\n";
    ScriptedHttpServer server([&](const ScriptedRequest&) {
        ScriptedReply reply = ScriptedReply::events("id: first\ndata: start\n\nid: ");
        reply.repeated = std::string(1u << 20, 'i');
        reply.times = kIdMiB;
        // The events arrive together, as a server that writes them at once sends them.
        reply.later = {{0ms, "\n" + events}};
        return reply;
    });

    Pings pings(others.url("/ping"));
    Request request = get(server.url("/events"));
    request.policy.timeout = runtime::Duration::zero();
    test::reset_peak_resident();
    long long before = test::resident_bytes();
    std::vector<std::string> seen;
    auto result = block_on(
        runtime::with_timeout(60s, send_events(std::move(request), 64u << 20, [&seen](const Response&, SseEvent e) {
                                  seen.push_back(e.data);
                                  return seen.size() == kEvents + 1 ? Flow::stop : Flow::go_on;
                              })));
    long long grown = test::peak_resident_bytes() - before;
    pings.stop();
    ASSERT_TRUE(result) << "the events had not all arrived in 60 s";
    ASSERT_TRUE(*result) << (*result).error().text;
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "0", "1", "2", "3", "4", "5", "6", "7"}));
    // An id far longer than any token a server resumes by leaves the resume point where it was.
    const auto& resume_point = (*result)->last_event_id;
    EXPECT_TRUE(resume_point == std::optional<std::string>("first"))
        << "a resume point of " << (resume_point ? resume_point->size() : 0) << " bytes";
    EXPECT_EQ(pings.failed(), 0);
    if (kFiguresCount) {
        EXPECT_LE(grown, kMostGrowth) << "memory grew by " << (grown >> 20) << " MiB";
        EXPECT_LE(pings.longest(), 250ms) << "a request to 127.0.0.1 waited " << pings.longest().count() << " ms";
    }
}

// Whatever a callback that runs inside libcurl throws, out of memory above all, ends its own request
// as an error: an exception through libcurl's frames would end the app.
TEST(HttpClient, AnExceptionInsideTheTransferFailsItsRequestAlone) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, "{}"); });
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* want;
    };
    // A failure whose text memory is too short to copy: the copy is of exactly this size.
    static const std::string long_text(100'003, 'x');
    struct UncopyableText : std::exception {
        const char* what() const noexcept override { return long_text.c_str(); }
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
        {"another failure", [] { throw std::runtime_error("the hook broke"); }, "the hook broke"},
        {"a text that cannot be copied", [] { throw UncopyableText(); }, "out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(server.url("/throws"));
        request.on_head = [raise = c.raise](const Response&) {
            raise();
            return Flow::go_on;
        };
        g_failing_allocation.store(long_text.size() + 1);
        auto failed = block_on(runtime::with_timeout(20s, send(std::move(request))));
        g_failing_allocation.store(0);
        ASSERT_TRUE(failed) << "no end within 20 s";
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().text, c.want);
        auto next = block_on(runtime::with_timeout(20s, send(get(server.url("/next")))));
        ASSERT_TRUE(next && *next);
        EXPECT_EQ((*next)->body, "{}");
    }
}

// A loopback server in a process of its own, so that it keeps its descriptors while this process
// runs out of them. "/held" is an event stream that ticks every 100 ms until the client hangs up;
// any other path answers "{}". It speaks HTTP/1.0, so no connection is kept: every request needs a
// socket of its own.
test::ServerProcess ticking_server() {
    return test::ServerProcess({"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/peers/loopback_server.py"});
}

// Every descriptor the process may open taken but `left`, until it goes out of scope.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(int left) {
        ::getrlimit(RLIMIT_NOFILE, &m_before);
        // A desktop session's usual limit; a larger one would take long to fill.
        rlimit limit = m_before;
        limit.rlim_cur = std::min<rlim_t>(m_before.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_taken.push_back(fd);
        for (int i = 0; i < left && !m_taken.empty(); ++i) {
            ::close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : m_taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_before);
    }

private:
    rlimit m_before{};
    std::vector<int> m_taken;
};

runtime::Task<void> count_events(std::string url, std::shared_ptr<std::atomic<int>> count) {
    Request request = get(std::move(url));
    request.policy.timeout = runtime::Duration::zero();
    auto sending = send_events(std::move(request), 1024, [count](const Response&, SseEvent) {
        count->fetch_add(1);
        return Flow::go_on;
    });
    co_await std::move(sending);
}

runtime::Task<void> until_counted(std::shared_ptr<std::atomic<int>> count, int at_least) {
    while (count->load() < at_least) co_await runtime::sleep_for(10ms);
}

// A burst elsewhere in the app can take every descriptor for a moment: a request that finds none
// for its connection fails alone, at once and saying why, while a stream held open goes on and the
// requests after the burst are answered.
TEST(HttpClient, RunningOutOfDescriptorsFailsOneRequestAndNeverTheLoop) {
    auto server = ticking_server();
    ASSERT_GT(server.port(), 0);
    ASSERT_TRUE(block_on(send(get(server.url("/warm")))));
    struct Case {
        const char* name;
        int left;
    };
    // With one left the socket takes it and nothing is left to wait on it; with none there is no
    // socket.
    for (const Case& c : {Case{"one descriptor left", 1}, Case{"none left", 0}}) {
        SCOPED_TRACE(c.name);
        auto ticks = std::make_shared<std::atomic<int>>(0);
        runtime::TaskHandle stream = runtime::spawn(count_events(server.url("/held"), ticks));
        ASSERT_TRUE(block_on(runtime::with_timeout(10s, until_counted(ticks, 1))));
        std::optional<Result<Response>> during;
        auto started = std::chrono::steady_clock::now();
        {
            DescriptorsUsedUp used(c.left);
            during = block_on(runtime::with_timeout(10s, send(get(server.url("/during")))));
        }
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(during) << "no end within 10 s";
        EXPECT_LT(took, 1s);
        if (!*during) {
            EXPECT_EQ(during->error().os_errno, EMFILE) << during->error().text;
            EXPECT_NE(during->error().text.find("Too many open files"), std::string::npos) << during->error().text;
        }
        for (int i = 0; i < 5; ++i) {
            auto after = block_on(runtime::with_timeout(10s, send(get(server.url("/after")))));
            ASSERT_TRUE(after) << "request " << i << " after the burst had not ended in 10 s";
            ASSERT_TRUE(*after) << "request " << i << " after the burst: " << (*after).error().text;
            EXPECT_EQ((*after)->body, "{}");
        }
        int seen = ticks->load();
        ASSERT_TRUE(block_on(runtime::with_timeout(10s, until_counted(ticks, seen + 3))))
            << "the stream held open stopped at " << seen << " events";
        stream.abort();
        block_on(stream.join());
    }
}

runtime::Task<void> hold_stream(std::string url) {
    Request request = get(std::move(url));
    request.policy.timeout = runtime::Duration::zero();
    auto sending = send_events(std::move(request), 1024, [](const Response&, SseEvent) { return Flow::go_on; });
    co_await std::move(sending);
}

// Streams that servers hold open, with no time limit of their own, hold up nobody else: a
// hundred of them all reach their server, and a request made meanwhile ends within its own
// limit, which counts from the moment its task starts.
TEST(HttpClient, StreamsHeldOpenHoldUpNoOtherRequest) {
    constexpr int kHeld = 100;
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
    };
    auto arrivals = std::make_shared<Arrivals>();
    ScriptedHttpServer server([arrivals](const ScriptedRequest& r) {
        if (r.path() == "/held") {
            std::lock_guard lock(arrivals->mutex);
            ++arrivals->held;
            arrivals->changed.notify_all();
            return ScriptedReply::events("data: held\n\n");
        }
        if (r.path() == "/stalled") return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nonly", true};
        return ScriptedReply::json(200, "{}");
    });
    std::vector<runtime::TaskHandle> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(runtime::spawn(hold_stream(server.url("/held"))));
    {
        std::unique_lock lock(arrivals->mutex);
        EXPECT_TRUE(arrivals->changed.wait_for(lock, 30s, [&] { return arrivals->held == kHeld; }))
            << arrivals->held << " of " << kHeld << " streams reached the server";
    }

    // A watchdog far past the limits, for a request that would wait for the held ones.
    Request stalled = get(server.url("/stalled"));
    stalled.policy.timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    auto ended = block_on(runtime::with_timeout(20s, send(std::move(stalled))));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended) << "a request with a 1 s limit had not ended after 20 s";
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind, Error::Kind::timeout);
    EXPECT_LT(took, 5s);
    auto plain = block_on(runtime::with_timeout(20s, send(get(server.url("/plain")))));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(*plain) << (*plain).error().text;
    EXPECT_EQ((*plain)->body, "{}");

    for (const auto& stream : held) stream.abort();
    for (const auto& stream : held) block_on(stream.join());
    EXPECT_TRUE(server.wait_for_hang_up());
}

// Sends one request with no room left for a thread's stack, and exits with 0 when it failed as
// an error value with the thread's text, which it prints.
[[noreturn]] void request_without_room_for_a_thread(const std::string& url) {
    // The runtime's own threads exist before the limit, and the HTTP library is set up (a blocking
    // request makes no transfer thread).
    block_on(runtime::sleep_for(0ms));
    (void)send_blocking(get(url));
    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    // Room for small allocations, none for a stack.
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(test::virtual_memory_bytes()) + 4 * 1024 * 1024;
    ::setrlimit(RLIMIT_AS, &tight);
    int status = 1;
    try {
        auto result = block_on(send(get(url)));
        if (result)
            std::fprintf(stderr, "served with status %ld\n", result->status);
        else
            std::fprintf(stderr, "failed (%s): %s\n",
                         result.error().kind == Error::Kind::other ? "other" : "another kind",
                         result.error().text.c_str());
        status = !result && result.error().kind == Error::Kind::other ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "an exception escaped: %s\n", e.what());
    }
    std::fflush(stderr);
    std::_Exit(status);
}

// A transfer thread the system cannot make fails its request as an error, not an exception.
// The request runs in a process of its own where no thread has ended yet: a finished thread's
// stack would be reused without asking the system for memory.
TEST(HttpClientDeathTest, ATransferThreadThatCannotBeMadeFailsItsRequest) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own memory leaves no room to limit the address space";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, "{}"); });
    EXPECT_EXIT(request_without_room_for_a_thread(server.url("/")), ::testing::ExitedWithCode(0),
                "failed \\(other\\): could not start a transfer thread: Resource temporarily unavailable");
}

// A loopback port whose queue of connections waiting to be accepted is full, and never emptied: a
// connect to it waits for an answer that does not come.
class FullBacklog {
public:
    FullBacklog() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 0);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // The one the queue holds.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~FullBacklog() {
        ::close(m_filler);
        ::close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_listen = -1;
    int m_filler = -1;
    int m_port = 0;
};

struct CutConnects {
    int early = 0;
    // Ends other than the connect limit.
    std::vector<std::string> other_ends;
};

// Requests in turn that never get past connecting, each timed from the moment its task starts, as
// its limit is.
runtime::Task<CutConnects> cut_connects(std::string url, runtime::Duration connect_limit, int count) {
    CutConnects cut;
    for (int i = 0; i < count; ++i) {
        Request handshake = get(url);
        handshake.policy.connect_timeout = connect_limit;
        handshake.policy.timeout = runtime::Duration::zero();
        auto started = std::chrono::steady_clock::now();
        auto sending = send(std::move(handshake));
        auto ended = co_await std::move(sending);
        if (std::chrono::steady_clock::now() - started < connect_limit) ++cut.early;
        if (ended)
            cut.other_ends.push_back("answered");
        else if (ended.error().kind != Error::Kind::timeout)
            cut.other_ends.push_back(ended.error().text);
    }
    co_return cut;
}

// The connect limit ends a request that is still connecting (here: a TLS handshake the server
// never answers), and only such a one: an answer slower than the connect limit, on a new
// connection or one kept from before, is waited for.
TEST(HttpClient, TheConnectLimitEndsOnlyARequestStillConnecting) {
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.path() == "/kept") return ScriptedReply::json(200, "{}");
        ScriptedReply slow{"", false};
        slow.later = {{600ms, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
        return slow;
    });
    // Limits with a fraction of a millisecond too: none ends before its limit.
    FullBacklog unanswered;
    struct Limit {
        const char* name;
        std::string url;
        runtime::Duration limit;
        int requests;
    };
    const Limit limits[] = {
        {"a TLS handshake never answered", "https://127.0.0.1:" + std::to_string(server.port()) + "/", 300ms, 1},
        {"a connection never accepted, 1.95 ms", unanswered.url(), 1950us, 100},
        {"a connection never accepted, 20.95 ms", unanswered.url(), 20950us, 100},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        auto cut = block_on(runtime::with_timeout(60s, cut_connects(l.url, l.limit, l.requests)));
        ASSERT_TRUE(cut) << "connects that never end had not all been cut after 60 s";
        EXPECT_EQ(cut->early, 0) << "requests that ended before their limit";
        EXPECT_EQ(cut->other_ends, std::vector<std::string>{});
    }

    struct Case {
        const char* name;
        bool kept;
    };
    for (const Case& c : {Case{"a new connection", false}, Case{"a kept connection", true}}) {
        SCOPED_TRACE(c.name);
        if (c.kept) {
            ASSERT_TRUE(block_on(send(get(server.url("/kept")))));
        }
        Request slow = get(server.url("/slow"));
        slow.policy.connect_timeout = 200ms;
        auto answered = block_on(send(std::move(slow)));
        ASSERT_TRUE(answered) << answered.error().text;
        EXPECT_EQ(answered->body, "ok");
    }
}

TEST(HttpClient, ConnectionsAreReused) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedReply::json(200, "{}"); });
    for (int i = 0; i < 3; ++i) {
        Request request = get(server.url("/again"));
        request.method = i == 1 ? "POST" : "GET";
        request.body = i == 1 ? std::optional<std::string>("x=1") : std::nullopt;
        auto result = block_on(send(std::move(request)));
        ASSERT_TRUE(result) << result.error().text;
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].body, "x=1");
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    EXPECT_EQ(seen[1].connection, seen[2].connection);
}

// The loopback certificate, made once for the test program.
const test::LoopbackCertificate& loopback_certificate() {
    static const test::LoopbackCertificate made = [] {
        auto dir = std::filesystem::temp_directory_path() / ("ovra-http-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto c = test::LoopbackCertificate::make(dir);
        EXPECT_EQ(c.error, "");
        return c;
    }();
    return made;
}

// Each new TLS connection needs a trust store, and parsing one is the slow part of a handshake
// (20-30 ms for the system's bundle), on the loop's thread, where every other transfer waits
// meanwhile. The store is parsed once and kept, the system's as well as one from a file a caller
// names, while trust stays where it was: a server nothing vouches for is refused, and the caller's
// file vouches for its own requests alone, also on a connection one of them left open.
TEST(HttpClient, NewTlsConnectionsParseTheTrustStoreOnce) {
    const auto& certificate = loopback_certificate();
    test::ServerProcess server({"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/peers/loopback_server.py",
                                "--keep-connections", "--tls", certificate.cert.string(), certificate.key.string()});
    ASSERT_GT(server.port(), 0);
    const std::string bundle = test::system_ca_bundle();
    ASSERT_FALSE(bundle.empty());
    constexpr int kConnections = 20;
    // At most the first connection of the row reads it.
    constexpr int kMostReads = 1;
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> ca_file;
        const std::string& read;
        bool trusted;
    };
    const std::string cert_path = certificate.cert.string();
    const Case cases[] = {
        {"the system's store", std::nullopt, bundle, false},
        {"a CA file the caller names", certificate.cert, cert_path, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_counted_opens.store(0);
        g_counted_file.store(c.read.c_str());
        for (int i = 0; i < kConnections; ++i) {
            Request request = get(server.url("/close", "https"));
            request.policy.ca_file = c.ca_file;
            auto answered = block_on(runtime::with_timeout(20s, send(std::move(request))));
            ASSERT_TRUE(answered) << "no answer within 20 s";
            if (c.trusted) {
                ASSERT_TRUE(*answered) << answered->error().text;
                EXPECT_EQ((*answered)->body, "{}");
            } else {
                EXPECT_FALSE(*answered) << "an untrusted server was answered";
            }
        }
        g_counted_file.store(nullptr);
        EXPECT_LE(g_counted_opens.load(), kMostReads)
            << "reads of " << c.read << " over " << kConnections << " new connections";
    }

    // A connection left open by a request that trusted the caller's file is no way in for another.
    Request keeping = get(server.url("/keep", "https"));
    keeping.policy.ca_file = certificate.cert;
    auto kept = block_on(runtime::with_timeout(20s, send(std::move(keeping))));
    ASSERT_TRUE(kept && *kept);
    auto other = block_on(runtime::with_timeout(20s, send(get(server.url("/keep", "https")))));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other) << "a request that names no CA file was answered by a server only that file vouches for";
}

TEST(HttpClient, FormEncoding) {
    EXPECT_EQ(form_encode({{"grant_type", "authorization_code"}, {"redirect_uri", "http://127.0.0.1:1/cb?a=b c"}}),
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb%3Fa%3Db+c");
}

}  // namespace
}  // namespace ovra::http
