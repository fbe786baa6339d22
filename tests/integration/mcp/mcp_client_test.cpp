// The MCP client against real servers over both transports, and against scripted stubs for
// what real servers will not do on request.

#include "tools/connectors/mcp/client/mcp_client.hpp"
#include "support/mcp_peers.hpp"
#include "tools/connectors/mcp/client/http_transport.hpp"
#include "tools/connectors/mcp/client/stdio_transport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <thread>

namespace ovra::tools::connectors::mcp::client {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;

// Throws on failure so tests can take the client directly; the error message ends up in the test
// output.
std::shared_ptr<McpClient> must_connect(std::shared_ptr<Transport> transport) {
    auto connected = block_on(McpClient::connect(std::move(transport)));
    if (!connected) throw std::runtime_error("connect failed: " + connected.error().message);
    return *connected;
}

std::shared_ptr<StdioTransport> spawn_stdio(std::vector<std::string> args) {
    // node_command turns the script and its arguments into the command line that is spawned.
    auto transport = StdioTransport::spawn(test::node_command(std::move(args)));
    if (!transport) throw std::runtime_error("spawn failed: " + transport.error().message);
    return *transport;
}

std::vector<std::string> tool_names(const std::vector<json::Json>& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.at("name").get<std::string>());
    return names;
}

// Polls up to 200 times at 10 ms, about 2 s in all, because a process group may still be ending
// after the call that abandoned it has returned.
bool eventually_gone(int group) {
    for (int i = 0; i < 200; ++i) {
        if (!process_group_running(group)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(McpClientEverything, StdioListsCallsAndEndsTheServerOnClose) {
    auto transport = spawn_stdio({test::everything_script(), "stdio"});
    // The child's pid is used as its process group id, which process_group_running and
    // kill(-group) rely on.
    int group = transport->pid();
    auto client = must_connect(transport);
    EXPECT_EQ(client->protocol_version(), "2025-11-25");

    auto tools = block_on(client->list_tools());
    ASSERT_TRUE(tools) << tools.error().message;
    auto names = tool_names(*tools);
    for (const char* expected : {"echo", "get-env", "get-tiny-image"})
        EXPECT_TRUE(contains(names, expected)) << expected;

    auto echoed = block_on(client->call_tool("echo", json::Json{{"message", "hi"}}));
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: hi");

    ASSERT_TRUE(process_group_running(group));
    block_on(client->close());
    // The group is checked straight after close, so close must have ended the server by the time
    // it returns.
    EXPECT_FALSE(process_group_running(group));
    auto after = block_on(client->call_tool("echo", json::Json{{"message", "late"}}));
    ASSERT_FALSE(after);
    // Calls after close fail as transport failures rather than waiting.
    EXPECT_TRUE(after.error().is_transport_failure()) << after.error().message;
}

TEST(McpClientEverything, KillingTheServerMidCallEndsTheCallAsClosed) {
    auto transport = spawn_stdio({test::everything_script(), "stdio"});
    int group = transport->pid();
    auto client = must_connect(transport);
    // Kills the whole group after 300 ms, well inside the 30 s operation the call asks for, so the
    // call is cut mid-flight.
    std::thread killer([group] {
        std::this_thread::sleep_for(300ms);
        ::kill(-group, SIGKILL);
    });
    auto call =
        block_on(client->call_tool("trigger-long-running-operation", json::Json{{"duration", 30}, {"steps", 3}}));
    killer.join();
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind, ClientError::Kind::TransportClosed);
    EXPECT_EQ(call.error().message, "Transport closed");
    block_on(client->close());
}

// One real server per case; has_session says whether that server assigns a session id.
struct HttpCase {
    const char* name;
    std::vector<std::string> peer;
    const char* tool;
    json::Json arguments;
    const char* answer_prefix;
    bool has_session;
};

TEST(McpClientHttp, RealServersAnswerOverEitherResponseForm) {
    const HttpCase cases[] = {
        {"event stream answers",
         {test::everything_script(), "streamableHttp"},
         "echo",
         {{"message", "hi"}},
         "Echo: hi",
         true},
        {"json answers",
         {test::sdk_example("jsonResponseStreamableHttp")},
         "greet",
         {{"name", "Ada"}},
         "Hello, Ada",
         true},
        // Its tool sends log notifications on the answer's stream before the answer itself.
        {"stateless",
         {test::sdk_example("simpleStatelessStreamableHttp")},
         "start-notification-stream",
         {{"interval", 10}, {"count", 3}},
         "Started sending periodic notifications every 10ms",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpPeer peer(c.peer);
        // Connects to each peer's URL with default options, so the session id depends only on the
        // server.
        auto transport = HttpTransport::create({.url = peer.url()});
        auto client = must_connect(transport);
        EXPECT_EQ(!transport->session_id().empty(), c.has_session);

        auto tools = block_on(client->list_tools());
        ASSERT_TRUE(tools) << tools.error().message;
        EXPECT_TRUE(contains(tool_names(*tools), c.tool));
        // Twice: the second request rides on the session and protocol headers of the first.
        for (int i = 0; i < 2; ++i) {
            auto answer = block_on(client->call_tool(c.tool, c.arguments));
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_TRUE((*answer)["content"][0]["text"].get<std::string>().starts_with(c.answer_prefix)) << *answer;
        }
        block_on(client->close());
    }
}

TEST(McpClientHttp, UnreachableServerFailsToSend) {
    // A port that was just free: nothing listens there.
    int port = test::HttpPeer({test::sdk_example("simpleStatelessStreamableHttp")}).port();
    std::this_thread::sleep_for(100ms);
    auto transport = HttpTransport::create({.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
    auto connected = block_on(McpClient::connect(transport));
    ASSERT_FALSE(connected);
    // With nothing listening, the failure comes from sending, before any answer could be read.
    EXPECT_EQ(connected.error().kind, ClientError::Kind::TransportSend);
    EXPECT_TRUE(connected.error().message.starts_with("Transport send error: ")) << connected.error().message;
}

TEST(McpClientStub, PagesAreJoinedInOrder) {
    auto client = must_connect(spawn_stdio({test::stub_script(), "paging"}));
    auto tools = block_on(client->list_tools());
    ASSERT_TRUE(tools) << tools.error().message;
    // Pages come back in server order with the duplicate "twice" kept as sent.
    EXPECT_EQ(tool_names(*tools), (std::vector<std::string>{"first", "twice", "second", "twice", "third"}));
    block_on(client->close());
}

runtime::Task<void> call_slowly(std::shared_ptr<McpClient> client) {
    // The stub delays this answer by 300 ms; the check sits inside the task because the spawned
    // handle carries no value.
    auto calling = client->call_tool("delayed", json::Json{{"ms", 300}});
    auto answer = co_await std::move(calling);
    EXPECT_TRUE(answer && (*answer)["content"][0]["text"].get<std::string>() == std::string(R"(delayed {"ms":300})"));
}

TEST(McpClientStub, ServerRequestsAreAnsweredAndRepliesMatchedById) {
    // The stub answers initialize only after "ping" got {} and its unknown request got -32601.
    auto client = must_connect(spawn_stdio({test::stub_script(), "chatty"}));
    // The slow call is sent first and answered last.
    auto slow = runtime::spawn(call_slowly(client));
    // The pause makes the slow request go out before the fast one.
    std::this_thread::sleep_for(50ms);
    auto fast = block_on(client->call_tool("delayed", json::Json{{"ms", 0}}));
    ASSERT_TRUE(fast) << fast.error().message;
    EXPECT_EQ((*fast)["content"][0]["text"], R"(delayed {"ms":0})");
    // The fast answer arrived while the slow call was still open, so replies are matched by id and
    // not by order.
    EXPECT_FALSE(slow.is_finished());
    block_on(slow.join());

    auto failed = block_on(client->call_tool("fails", std::nullopt));
    ASSERT_FALSE(failed);
    // A server error answer maps to the Server kind, its message formatted as "Mcp error: code:
    // text".
    EXPECT_EQ(failed.error().kind, ClientError::Kind::Server);
    EXPECT_EQ(failed.error().message, "Mcp error: -32000: it broke");
    block_on(client->close());
}

TEST(McpClientStub, ProtocolVersionNegotiation) {
    auto older = must_connect(spawn_stdio({test::stub_script(), "old-version"}));
    // An older version offered by the server is accepted and becomes the session's version.
    EXPECT_EQ(older->protocol_version(), "2025-03-26");
    block_on(older->close());

    auto transport = spawn_stdio({test::stub_script(), "bad-version"});
    int group = transport->pid();
    auto refused = block_on(McpClient::connect(transport));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unsupported protocol version: 1999-01-01");
    // A refused version ends the server process as part of the failed connect.
    EXPECT_FALSE(process_group_running(group));
}

TEST(McpClientStub, GarbageLinesAreSkipped) {
    // The stub mixes lines that are not messages with its answers; the call still gets its own
    // answer.
    auto client = must_connect(spawn_stdio({test::stub_script(), "garbage"}));
    auto answer = block_on(client->call_tool("plain", json::Json{{"q", 1}}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["content"][0]["text"], R"(plain {"q":1})");
    block_on(client->close());
}

TEST(McpClientStub, ServerExitingMidCallKeepsFailingAsClosed) {
    auto client = must_connect(spawn_stdio({test::stub_script(), "exit-on-call"}));
    // Repeated twice: after the server has exited, every later call gets the same "Transport
    // closed" error.
    for (int i = 0; i < 2; ++i) {
        auto call = block_on(client->call_tool("any", std::nullopt));
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().message, "Transport closed");
    }
    block_on(client->close());
}

TEST(McpClientStub, AbandonedHandshakeLeavesNothingRunning) {
    auto transport = spawn_stdio({test::stub_script(), "silent"});
    int group = transport->pid();
    // The silent stub never answers initialize; the 300 ms limit abandons the connect, and the
    // server's group must still end.
    auto connected = block_on(runtime::with_timeout(300ms, McpClient::connect(std::move(transport))));
    EXPECT_FALSE(connected.has_value());
    EXPECT_TRUE(eventually_gone(group));
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp::client
