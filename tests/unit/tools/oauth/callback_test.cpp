// The pieces a sign-in's redirect goes through: the redirect choice, the one-shot loopback
// listener with its port fallback and read limit, the query of a callback request, the result
// page, and the subscription to scheme callbacks.

#include "tools/oauth/callback.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ovra::tools::oauth {
namespace {

using namespace std::chrono_literals;
using connectors::mcp::HttpTransport;
using connectors::mcp::McpServerConfig;
using connectors::mcp::StdioTransport;
using runtime::block_on;

// Builds an HTTP server config with OAuth auth at the given URL. Only the URL varies between
// cases.
McpServerConfig http_server(std::string url) {
    return {"s", "S", std::nullopt, HttpTransport{std::move(url), connectors::mcp::OAuthAuth{}, {}}};
}

TEST(OAuthRedirect, OnlyTheOneHostsHttpsMcpPathUsesTheAppScheme) {
    struct Case {
        const char* url;
        bool scheme;
    } cases[] = {
        {"https://mcp.slack.com/mcp", true},
        {"https://mcp.slack.com/mcp///", true},
        {"http://mcp.slack.com/mcp", false},
        {"https://mcp.slack.com/mcp/extra", false},
        {"https://mcp.slack.com/mcpx", false},
        {"https://other.example/mcp", false},
        {"not a url", false},
    };
    // The deep-link choice needs an https URL, that exact host, and a path of exactly /mcp.
    // Trailing slashes are tolerated, but an extra segment or the "mcpx" prefix is not. An
    // unparseable URL falls back to the loopback redirect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto server = http_server(c.url);
        EXPECT_EQ(needs_deep_link_redirect(server), c.scheme);
        // For the loopback redirect, the port passed in becomes the port of the callback URI, here
        // 9877.
        EXPECT_EQ(oauth_redirect_uri(server, 9877),
                  c.scheme ? "kavrin-ovra://oauth/callback" : "http://127.0.0.1:9877/callback");
    }
    // A stdio server has no URL, so it never uses the app scheme.
    McpServerConfig stdio{"s", "S", std::nullopt, StdioTransport{"node", {}, {}, {}}};
    EXPECT_FALSE(needs_deep_link_redirect(stdio));
}

TEST(OAuthCallbackQuery, RequestLineToParameters) {
    struct Case {
        const char* name;
        const char* request;
        CallbackParams want;
    } cases[] = {
        {"plain", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", {{"code", "abc"}, {"state", "xyz"}}},
        {"form decoding",
         "GET /callback?error_description=a+b%3Cc%3E&x=%E2%82%AC HTTP/1.1\r\n",
         {{"error_description", "a b<c>"}, {"x", "\u20ac"}}},
        {"last value wins", "GET /cb?state=one&state=two HTTP/1.1\r\n", {{"state", "two"}}},
        {"second question mark ends the query", "GET /cb?code=a?state=b HTTP/1.1\r\n", {{"code", "a"}}},
        {"no query", "GET /callback HTTP/1.1\r\n", {}},
        {"no target", "GET\r\n", {}},
        {"method not checked", "POST /cb?code=c HTTP/1.1\r\n", {{"code", "c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // callback_request_query takes the query from the request line, and parse_callback_query
        // form-decodes it: '+' becomes a space and percent escapes become bytes. With duplicate
        // names, the last value wins. A second '?' ends the query, so state=b is dropped. The
        // method is not checked.
        EXPECT_EQ(parse_callback_query(callback_request_query(c.request)), c.want);
    }
    // A missing state is an error. An empty state is accepted as the empty string.
    EXPECT_EQ(require_callback_state({{"code", "c"}}).error().text, "OAuth callback missing state");
    EXPECT_EQ(require_callback_state({{"state", ""}}).value(), "");
}

TEST(OAuthResultPage, FailureDetailIsEscapedAndSuccessHasNone) {
    // The failure detail contains markup and quotes, which must come out as HTML entities.
    std::string failure = render_oauth_result_page({false, std::string("<script>alert(\"x\")</script> & more")});
    EXPECT_NE(failure.find("<title>Authentication failed \u2014 Ovra</title>"), std::string::npos);
    EXPECT_NE(failure.find("<p class=\"detail\">&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more</p>"),
              std::string::npos);
    // No raw script tag survives anywhere in the page.
    EXPECT_EQ(failure.find("<script>"), std::string::npos);
    EXPECT_NE(failure.find("Something went wrong"), std::string::npos);
    EXPECT_NE(failure.find("M18 6 6 18M6 6l12 12"), std::string::npos);

    std::string success = render_oauth_result_page({true, std::nullopt});
    EXPECT_NE(success.find("<title>Connected \u2014 Ovra</title>"), std::string::npos);
    EXPECT_NE(success.find("class=\"status success\""), std::string::npos);
    EXPECT_EQ(success.find("class=\"detail\""), std::string::npos);
    // The success page keeps no detail element and no leftover "{{" template markers.
    EXPECT_EQ(success.find("{{"), std::string::npos);
    // An empty detail shows nothing either.
    EXPECT_EQ(render_oauth_result_page({false, std::string()}).find("class=\"detail\""), std::string::npos);
}

TEST(OAuthCallbackSubscription, TakesTheUrlsStateAndSeesLaterCallbacks) {
    struct Case {
        const char* url;
        const char* error;
    } refusals[] = {
        {"https://as.example/authorize?client_id=c", "OAuth authorization URL missing state"},
        {"https://as.example/authorize?state=&client_id=c", "OAuth authorization URL missing state"},
        {"no url", "relative URL without a base"},
    };
    // Each refusal names its reason. A state that is present but empty counts as missing, and a
    // string that is not a URL fails parsing.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.url);
        auto subscribed = subscribe_oauth_callback(c.url);
        ASSERT_FALSE(subscribed);
        EXPECT_EQ(subscribed.error().text, c.error);
    }
    auto subscribed = subscribe_oauth_callback("https://as.example/authorize?state=s1&state=s2");
    ASSERT_TRUE(subscribed);
    // When the URL has two state parameters, the first one is expected. Callback queries differ:
    // there, the last value wins.
    EXPECT_EQ(subscribed->expected_state, "s1");
    // A callback sent after subscribing reaches the receiver, which delivers the full URL
    // unchanged.
    send_oauth_callback("kavrin-ovra://oauth/callback?code=c&state=s1");
    auto got = subscribed->receiver.try_recv();
    // try_recv's result has two layers, and both must hold a value before the URL is read.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "kavrin-ovra://oauth/callback?code=c&state=s1");
}

// A listener on a port nobody else is likely to hold during the test.
std::uint16_t busy_port(std::vector<std::unique_ptr<runtime::NetListener>>& keep) {
    // Binding port 0 lets the system pick a free port. The listener is pushed into keep, so the
    // port stays busy until keep is cleared or popped.
    auto bound = runtime::NetListener::bind("127.0.0.1", 0);
    EXPECT_TRUE(bound);
    std::uint16_t port = (*bound)->port();
    keep.push_back(std::move(*bound));
    return port;
}

TEST(OAuthCallbackListener, FallsBackPastBusyPortsAndNamesThemAllWhenFull) {
    std::vector<std::unique_ptr<runtime::NetListener>> keep;
    std::uint16_t a = busy_port(keep), b = busy_port(keep), c = busy_port(keep);
    // All three ports are held by this test. The error lists them in the order they were tried.
    auto full = bind_oauth_callback_listener({a, b, c});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "OAuth callback ports [" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                                     std::to_string(c) + "] are all occupied");

    // A free port after a busy one: take a port, free it, and hope nobody grabs it meanwhile.
    std::uint16_t freed = busy_port(keep);
    // Destroying the last listener frees its port. The next bind then skips the busy a and takes
    // freed.
    keep.pop_back();
    auto bound = bind_oauth_callback_listener({a, freed});
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->port, freed);
}

TEST(OAuthCallbackListener, DefaultPortsInOrderToleratingOthersHoldingThem) {
    // Other tests on this machine may hold some of the fixed ports right now.
    std::vector<std::unique_ptr<runtime::NetListener>> held;
    // Each call binds the first default port still free. This test holds every port it got, so
    // later calls must move further along the list.
    for (std::uint16_t port : kDefaultCallbackPorts) {
        auto bound = bind_oauth_callback_listener();
        if (!bound) {
            EXPECT_NE(bound.error().message.find("are all occupied"), std::string::npos);
            break;
        }
        // A result at or past this iteration's port assumes the defaults are ascending, as the
        // full message below lists them.
        EXPECT_GE(bound->port, port);
        EXPECT_NE(std::find(kDefaultCallbackPorts.begin(), kDefaultCallbackPorts.end(), bound->port),
                  kDefaultCallbackPorts.end());
        held.push_back(std::move(bound->socket));
    }
    // The full-list message is checked only when this test itself holds every default port.
    if (held.size() == kDefaultCallbackPorts.size()) {
        auto full = bind_oauth_callback_listener();
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().message, "OAuth callback ports [9876, 9877, 9878] are all occupied");
    }
}

// Each network step is wrapped in a Task so that block_on can drive it to completion on the test
// thread.
runtime::Task<Result<std::unique_ptr<runtime::NetStream>>> accept_one(runtime::NetListener* listener) {
    auto accepting = listener->accept();
    co_return co_await std::move(accepting);
}

runtime::Task<Result<CallbackParams>> read_from(runtime::NetStream* stream, runtime::Duration limit) {
    auto reading = read_oauth_callback(*stream, limit);
    co_return co_await std::move(reading);
}

runtime::Task<Result<std::unique_ptr<runtime::NetStream>>> connect_to(std::uint16_t port) {
    auto connecting = runtime::NetStream::connect("127.0.0.1", port);
    co_return co_await std::move(connecting);
}

// The descriptors of this process whose socket's local port is `port` (listening or accepted),
// with whether each is close-on-exec.
std::vector<bool> cloexec_of_sockets_on(std::uint16_t port) {
    // Only the IPv4 table in /proc/self/net/tcp is read. Its first line is a header and is
    // skipped.
    std::set<std::string> inodes;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    // The local address ends in ':' plus the port in four uppercase hex digits. For example, 9877
    // gives ":2695".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
        // Matching on the local address catches the listener and the accepted socket, which share
        // the port. The client's socket has that port only as its remote end, so it is excluded.
        if (local.ends_with(wanted)) inodes.insert(inode);
    }
    std::vector<bool> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        // Socket descriptors link to "socket:[inode]". The substr strips the 8-character prefix
        // and the closing bracket.
        if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
        int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        // A descriptor counts as close-on-exec only if F_GETFD succeeds and reports FD_CLOEXEC.
        out.push_back(flags >= 0 && (flags & FD_CLOEXEC));
    }
    return out;
}

TEST(OAuthCallbackListener, ReadsOneRequestFromCloseOnExecDescriptors) {
    // Port 0 lets the system choose, so this test never competes for the default ports.
    auto bound = bind_oauth_callback_listener({0});
    ASSERT_TRUE(bound);
    // Connecting before accepting works because the system completes the handshake against the
    // listen backlog.
    auto client = block_on(connect_to(bound->port));
    ASSERT_TRUE(client);
    auto accepted = block_on(accept_one(bound->socket.get()));
    ASSERT_TRUE(accepted) << accepted.error().message;
    // The listener and the accepted connection: a child started meanwhile must not inherit them.
    EXPECT_EQ(cloexec_of_sockets_on(bound->port), (std::vector<bool>{true, true}));

    ASSERT_TRUE(block_on((*client)->write_all("GET /callback?code=c&state=s HTTP/1.1\r\nHost: x\r\n\r\n")));
    // The 2s limit only bounds the wait. The request is already written.
    auto read = block_on(read_from(accepted->get(), 2s));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (CallbackParams{{"code", "c"}, {"state", "s"}}));
}

TEST(OAuthCallbackListener, ASilentConnectionEndsAtTheReadLimit) {
    auto bound = bind_oauth_callback_listener({0});
    ASSERT_TRUE(bound);
    auto client = block_on(connect_to(bound->port));
    ASSERT_TRUE(client);
    auto accepted = block_on(accept_one(bound->socket.get()));
    ASSERT_TRUE(accepted);
    // The client never writes, so the read ends when the 200ms limit passes.
    auto read = block_on(read_from(accepted->get(), 200ms));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "timed out reading the OAuth callback request");
}

}  // namespace
}  // namespace ovra::tools::oauth
