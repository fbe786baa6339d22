// The streamable HTTP transport against a scripted server, for what concerns its threads: a
// close from another thread that comes while the request's task is inside its event callback.

#include "tools/connectors/mcp/client/http_transport.hpp"
#include "runtime/oneshot.hpp"
#include "support/scripted_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ovra::tools::connectors::mcp::client {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using test::ScriptedRequest;

// Relaxed on purpose: the test itself must add no ordering between the request's thread and the
// closing one, or ThreadSanitizer could not see what the transport does without it.
struct Handshake {
    std::atomic<bool> answer_in_hand{false};
    std::atomic<bool> let_go{false};
};

void spin_until(const std::atomic<bool>& flag) {
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
}

runtime::Task<void> send_into(std::shared_ptr<HttpTransport> transport, json::Json message,
                              runtime::OneShot<ClientResult<void>>::Sender out) {
    auto sending = transport->send(std::move(message));
    out.send(co_await std::move(sending));
}

// The answer arrives on a resumed stream, and the transport closes while the callback that
// delivered it is still running: the request ends with the answer it already had, and its
// transfer is cut.
TEST(HttpTransportClose, ClosingWhileAResumedStreamHandsOverTheAnswer) {
    ScriptedHttpServer server([](const ScriptedRequest& r) {
        if (r.method == "POST")
            return ScriptedReply::with(200, {{"Content-Type", "text/event-stream"}}, "id: 1\nretry: 10\ndata: \n\n");
        return ScriptedReply::events("id: 2\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
    });
    HttpTransportOptions options;
    options.url = server.url("/mcp");
    auto transport = HttpTransport::create(std::move(options));
    auto handshake = std::make_shared<Handshake>();
    InboundHandlers handlers;
    handlers.on_message = [handshake](json::Json) {
        handshake->answer_in_hand.store(true, std::memory_order_relaxed);
        spin_until(handshake->let_go);
    };
    ASSERT_TRUE(block_on(transport->start(std::move(handlers))));

    auto channel = runtime::OneShot<ClientResult<void>>::channel();
    runtime::spawn(send_into(transport, json::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}},
                             std::move(channel.first)));
    spin_until(handshake->answer_in_hand);
    ASSERT_TRUE(handshake->answer_in_hand.load(std::memory_order_relaxed));
    block_on(transport->close());
    handshake->let_go.store(true, std::memory_order_relaxed);
    auto sent = block_on(channel.second.recv());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent) << sent->error().message;
    EXPECT_TRUE(server.wait_for_hang_up());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("last-event-id"), "1");
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp::client
