// The MCP connector end to end: configured servers reached over stdio and
// streamable HTTP with their secrets, tools listed and cached, calls bounded
// and failures mapped, credentials stored and forgotten, and no server process
// outliving its session.

#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "core/paths.hpp"
#include "support/mcp_peers.hpp"
#include "support/process_usage.hpp"
#include "support/test_dir.hpp"
#include "tools/command_path/command_path.hpp"
#include "tools/connectors/mcp/client/experimental_host.hpp"
#include "tools/connectors/mcp/client/stdio_transport.hpp"
#include "tools/keychain/keychain_secret_store.hpp"
#include "tools/oauth/oauth_http.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"
#include "tools/registry/connect.hpp"
#include "tools/registry/invoke.hpp"
#include "tools/result_store/output_conversion.hpp"
#include "unit/tools/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <cstdlib>
#include <map>
#include <thread>

namespace ovra::tools::connectors::mcp::client {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;

// Secrets in memory; `broken` makes every call fail as an unreachable keyring
// would.
class MemorySecrets : public keychain::SecretStore {
public:
    runtime::Task<Result<void>> store(std::string key, std::string secret) override {
        std::lock_guard lock(mutex);
        if (broken) co_return fail("keyring is gone");
        items[key] = secret;
        co_return Result<void>{};
    }
    runtime::Task<Result<std::optional<std::string>>> load(std::string key) override {
        std::lock_guard lock(mutex);
        if (broken) co_return fail("keyring is gone");
        auto it = items.find(key);
        if (it == items.end()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(it->second);
    }
    runtime::Task<Result<void>> remove(std::string key) override {
        std::lock_guard lock(mutex);
        if (broken) co_return fail("keyring is gone");
        items.erase(key);
        co_return Result<void>{};
    }
    std::mutex mutex;
    std::map<std::string, std::string> items;
    bool broken = false;
};

McpServerConfig stdio_server(std::string id, std::vector<std::string> args, StringMap env = {},
                             std::vector<std::string> secret_env = {}) {
    return {std::move(id), "Test server", std::nullopt,
            mcp::StdioTransport{"node", std::move(args), std::move(env), std::move(secret_env)}};
}

McpServerConfig http_server(std::string id, std::string url, HttpAuth auth = NoAuth{}, StringMap headers = {}) {
    return {std::move(id), "Test server", std::nullopt,
            mcp::HttpTransport{std::move(url), std::move(auth), std::move(headers)}};
}

class McpConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::fresh_test_dir("ovra-mcp-connector");
        core::testing::set_app_dirs_root(dir);
        secrets = std::make_shared<MemorySecrets>();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::shared_ptr<McpConnector> build(McpServerConfig server, McpConnectorOptions options = {}) {
        return block_on(McpConnector::build(std::move(server), secrets, "acct", options));
    }
    static std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
        std::vector<std::string> out;
        for (const auto& tool : tools) out.push_back(tool.name);
        return out;
    }

    std::filesystem::path dir;
    std::shared_ptr<MemorySecrets> secrets;
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(McpConnectorTest, EverythingOverStdioWithSecretsAndTheAllowListedEnvironment) {
    ::setenv("OVRA_NOT_FOR_SERVERS", "leak", 1);
    auto connector = build(
        stdio_server("everything", {test::everything_script(), "stdio"}, {{"PLAIN", "visible"}}, {"SECRET_TOKEN"}));
    EXPECT_EQ(connector->status(), "Not connected");
    auto connected =
        block_on(connector->connect(json::Json{{"env", {{"SECRET_TOKEN", "s3cret"}, {"OTHER", "x"}}}}, false));
    ASSERT_TRUE(connected) << write_auth_failure(connected.error());
    EXPECT_TRUE(*connected);
    EXPECT_EQ(connector->status(), std::nullopt);
    EXPECT_EQ(secrets->items.count("mcp-everything:env:OTHER"), 0u);

    auto echoed = block_on(connector->call("echo", json::Json{{"message", "hi"}}));
    ASSERT_TRUE(echoed) << write_tool_error(echoed.error());
    EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: hi");
    EXPECT_TRUE(contains(names(connector->tools()), "get-env"));

    auto env_answer = block_on(connector->call("get-env", json::Json::object()));
    ASSERT_TRUE(env_answer) << write_tool_error(env_answer.error());
    auto env = json::Json::parse((*env_answer)["content"][0]["text"].get<std::string>());
    EXPECT_EQ(env["SECRET_TOKEN"], "s3cret");
    EXPECT_EQ(env["PLAIN"], "visible");
    EXPECT_FALSE(env.contains("OVRA_NOT_FOR_SERVERS"));
    ASSERT_TRUE(env.contains("PATH"));
    auto searched = block_on(command_path::search_path());
    EXPECT_EQ(env["PATH"], command_path::join_search_path(searched.first));

    // The tiny image leaves the pipeline's file transport as a file reference.
    auto image = block_on(connector->call("get-tiny-image", json::Json::object()));
    ASSERT_TRUE(image) << write_tool_error(image.error());
    ResultStore store;
    reset_result_store(store, true);
    auto converted = convert_tool_output(store, store.session(), connector->id(), false, *image);
    ASSERT_TRUE(converted) << write_tool_error(converted.error());
    auto& value = (*converted)["value"];
    EXPECT_EQ(value["type"], "ovra_tool_result");
    ASSERT_EQ(value["files"].size(), 1u);
    EXPECT_EQ(value["files"][0]["type"], "ovra_file");

    int group = connector->session_process_group();
    ASSERT_GT(group, 0);
    block_on(connector->close());
    EXPECT_FALSE(process_group_running(group));
    // After a close the list is the cache's, which the session start rewrote.
    EXPECT_TRUE(contains(names(connector->tools()), "echo"));
    auto rebuilt = build(stdio_server("everything", {test::everything_script(), "stdio"}));
    EXPECT_EQ(names(rebuilt->tools()), names(connector->tools()));
}

TEST_F(McpConnectorTest, EverythingOverStreamableHttp) {
    test::HttpPeer peer({test::everything_script(), "streamableHttp"});
    auto connector = build(http_server("remote", peer.url(), NoAuth{}, {{"X-Empty", ""}, {"X-Trace", "on"}}));
    EXPECT_EQ(connector->credentials(), nullptr);
    auto opened = block_on(connector->open());
    ASSERT_TRUE(opened) << write_tool_error(opened.error());
    auto echoed = block_on(connector->call("echo", json::Json{{"message", "over http"}}));
    ASSERT_TRUE(echoed) << write_tool_error(echoed.error());
    EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: over http");
    block_on(connector->close());
}

TEST_F(McpConnectorTest, KilledServerIsUnreachableAndThePipelineRetryStartsAFreshOne) {
    auto registry = std::make_shared<ToolRegistry>();
    (void)registry->install_approval_gate(std::make_shared<testing::RecordingGate>(ApprovalDecision::ApprovedOnce));
    auto connector = build(stdio_server("files", {test::everything_script(), "stdio"}));
    ASSERT_TRUE(registry->register_connector(connector));
    ASSERT_TRUE(block_on(connector->open()));
    int first = connector->session_process_group();

    // Directly on the connector a dead server keeps failing the same way.
    ::kill(-first, SIGKILL);
    ASSERT_TRUE(test::process_gone(first));
    for (int i = 0; i < 2; ++i) {
        auto call = block_on(connector->call("echo", json::Json{{"message", "x"}}));
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().kind, ToolError::Kind::Unreachable);
        EXPECT_EQ(call.error().text, "mcp-files: Transport closed");
    }

    // Through the pipeline: the unreachable call closes the session and is tried
    // once more.
    ToolInvocation call;
    call.registry = registry;
    call.connector_id = "mcp-files";
    call.tool_name = "echo";
    call.input = json::Json{{"message", "again"}};
    auto answer = block_on(invoke_registered_tool(call));
    ASSERT_TRUE(answer) << write_tool_error(answer.error());
    EXPECT_EQ((*answer)["content"][0]["text"], "Echo: again");
    int second = connector->session_process_group();
    EXPECT_NE(second, first);
    block_on(connector->close());
    EXPECT_FALSE(process_group_running(second));
}

TEST_F(McpConnectorTest, LimitsAndServerFailures) {
    // Node needs more than the short handshake limit to start, so only the silent server gets it.
    // The call limit leaves a loaded machine room for the calls that must be answered within it.
    McpConnectorOptions fast{.call_timeout = 1500ms};
    auto silent = build(stdio_server("silent", {test::stub_script(), "silent"}), {.handshake_timeout = 300ms});
    auto opened = block_on(silent->open());
    ASSERT_FALSE(opened);
    EXPECT_EQ(write_tool_error(opened.error()), "could not reach mcp-silent: no response within 300ms");
    EXPECT_EQ(silent->session_process_group(), -1);

    auto chatty = build(stdio_server("chatty", {test::stub_script(), "chatty"}), fast);
    auto slow = block_on(chatty->call("delayed", json::Json{{"ms", 10000}}));
    ASSERT_FALSE(slow);
    EXPECT_EQ(write_tool_error(slow.error()), "execution failed: MCP tool 'delayed' timed out after 1500ms");
    // The lock is free again and the next call has its own limit.
    auto quick = block_on(chatty->call("delayed", json::Json{{"ms", 0}}));
    ASSERT_TRUE(quick) << write_tool_error(quick.error());
    // Inputs that are not objects are sent without arguments.
    auto bare = block_on(chatty->call("plain", json::Json::array({1, 2})));
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["content"][0]["text"], "plain null");
    auto failed = block_on(chatty->call("fails", json::Json::object()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(write_tool_error(failed.error()), "execution failed: MCP tool call failed: Mcp error: -32000: it broke");
    block_on(chatty->close());

    auto exits = build(stdio_server("files", {test::stub_script(), "exit-on-call"}), fast);
    auto gone = block_on(exits->call("any", json::Json::object()));
    ASSERT_FALSE(gone);
    EXPECT_EQ(write_tool_error(gone.error()), "could not reach mcp-files: Transport closed");
    block_on(exits->close());

    auto missing = build({"nowhere", "x", std::nullopt, mcp::StdioTransport{"ovra-no-such-program", {}, {}, {}}}, fast);
    auto unresolved = block_on(missing->open());
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().text.starts_with("mcp-nowhere: ")) << unresolved.error().text;
}

TEST_F(McpConnectorTest, ListedToolsArePagedDeduplicatedAndCached) {
    auto connector = build(stdio_server("paged", {test::stub_script(), "paging"}));
    ASSERT_TRUE(block_on(connector->open()));
    EXPECT_EQ(names(connector->tools()), (std::vector<std::string>{"first", "second", "third"}));
    block_on(connector->close());
    EXPECT_EQ(names(connector->tools()), (std::vector<std::string>{"first", "second", "third"}));
    // Read-only scheduled runs may call only tools the server marks read-only.
    EXPECT_TRUE(connector->check_read_only("first"));
    EXPECT_FALSE(connector->check_read_only("second"));
}

TEST_F(McpConnectorTest, TwoFirstCallsStartOneSession) {
    auto connector = build(stdio_server("paged", {test::stub_script(), "paging"}));
    auto a = runtime::spawn([](std::shared_ptr<McpConnector> c) -> runtime::Task<void> {
        auto calling = c->call("first", json::Json::object());
        auto r = co_await std::move(calling);
        EXPECT_TRUE(r.has_value());
    }(connector));
    auto b = block_on(connector->call("second", json::Json::object()));
    ASSERT_TRUE(b);
    int group = connector->session_process_group();
    block_on(a.join());
    EXPECT_EQ(connector->session_process_group(), group);
    block_on(connector->close());
}

struct CredentialCase {
    const char* name;
    McpServerConfig server;
    json::Json input;
    std::optional<AuthFailure::Kind> failure;  // nothing: success
    bool changed;
    std::vector<std::string> stored;
    std::optional<std::string> status;
};

TEST_F(McpConnectorTest, ConnectStoresOnlyWhatTheServerUses) {
    const CredentialCase cases[] = {
        {"stdio with one of two secrets",
         stdio_server("s", {"x"}, {}, {"A", "B"}),
         {{"env", {{"A", "a"}, {"B", ""}}}},
         AuthFailure::Kind::NotConfigured,
         false,
         {"mcp-s:binding", "mcp-s:env:A"},
         "Not connected"},
        {"stdio with both",
         stdio_server("s", {"x"}, {}, {"A", "B"}),
         {{"env", {{"A", "a"}, {"B", "b"}}}},
         std::nullopt,
         true,
         {"mcp-s:binding", "mcp-s:env:A", "mcp-s:env:B"},
         std::nullopt},
        {"token",
         http_server("t", "http://127.0.0.1:9/mcp", TokenAuth{"Bearer"}),
         {{"token", "tk"}, {"env", {{"A", "a"}}}},
         std::nullopt,
         true,
         {"mcp-t:binding", "mcp-t:token"},
         std::nullopt},
        {"headers without any header",
         http_server("h", "http://127.0.0.1:9/mcp", HeadersAuth{}),
         {{"headers", {{"X", "1"}}}},
         AuthFailure::Kind::NotConfigured,
         false,
         {},
         "Not connected"},
        {"client secret alone changes nothing",
         http_server("t", "http://127.0.0.1:9/mcp", TokenAuth{"Bearer"}),
         {{"client_secret", "cs"}},
         AuthFailure::Kind::NotConfigured,
         false,
         {"mcp-t:binding", "mcp-t:client_secret"},
         "Not connected"},
        {"oauth warm-up without a record",
         http_server("o", "http://127.0.0.1:9/mcp", OAuthAuth{}),
         nullptr,
         AuthFailure::Kind::NotConfigured,
         false,
         {},
         "Not connected"},
        {"invalid input",
         http_server("t", "http://127.0.0.1:9/mcp", TokenAuth{"Bearer"}),
         {{"token", 5}},
         AuthFailure::Kind::Failed,
         false,
         {},
         "Not connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secrets = std::make_shared<MemorySecrets>();
        auto connector = build(c.server);
        auto outcome = block_on(connector->connect(c.input, true));
        if (c.failure) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, *c.failure);
        } else {
            ASSERT_TRUE(outcome) << write_auth_failure(outcome.error());
            EXPECT_EQ(*outcome, c.changed);
        }
        std::vector<std::string> keys;
        for (const auto& [key, value] : secrets->items) keys.push_back(key);
        EXPECT_EQ(keys, c.stored);
        EXPECT_EQ(connector->status(), c.status);
    }
}

TEST_F(McpConnectorTest, UnavailableKeyringShowsInTheStatus) {
    secrets->broken = true;
    auto connector = build(stdio_server("s", {"x"}, {}, {"A"}));
    EXPECT_EQ(connector->status(), "Secure storage is unavailable");
    auto outcome = block_on(connector->connect(nullptr, false));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(write_auth_failure(outcome.error()),
              "authentication failed: secure storage is unavailable, so stored "
              "credentials could not be read");
    // No secret, no process: the start fails before anything runs.
    auto call = block_on(connector->call("any", json::Json::object()));
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind, ToolError::Kind::ExecutionFailed);
}

TEST_F(McpConnectorTest, MissingSecretStartsNothing) {
    secrets->items["mcp-s:env:A"] = "";
    auto connector = build(stdio_server("s", {test::stub_script(), "paging"}, {}, {"A"}));
    auto call = block_on(connector->call("first", json::Json::object()));
    ASSERT_FALSE(call);
    EXPECT_EQ(write_tool_error(call.error()), "connector not authenticated");
    EXPECT_EQ(connector->session_process_group(), -1);
}

// Token auth loads the token and checks it before the request headers are looked at.
TEST_F(McpConnectorTest, TokenAuthChecksTheTokenBeforeTheHeaders) {
    const struct {
        std::optional<std::string> token;
        std::string error;
    } cases[] = {
        {std::nullopt, "connector not authenticated"},
        {"two\nlines", "execution failed: invalid Authorization header: "},
        {"fine", "execution failed: invalid request header name 'Bad Name': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        secrets = std::make_shared<MemorySecrets>();
        auto connector = build(http_server("t", "http://127.0.0.1:9/mcp", TokenAuth{"Bearer"}, {{"Bad Name", "1"}}));
        if (c.token) ASSERT_TRUE(block_on(connector->connect(json::Json{{"token", *c.token}}, true)));
        auto opened = block_on(connector->open());
        ASSERT_FALSE(opened);
        EXPECT_TRUE(write_tool_error(opened.error()).starts_with(c.error)) << write_tool_error(opened.error());
    }
}

TEST(McpRequestHeaders, EmptyValuesSkippedAndBadOnesRefused) {
    auto built = build_mcp_request_headers({{"A", "1"}, {"B", ""}, {"c", "3"}});
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, (HeaderList{{"A", "1"}, {"c", "3"}}));
    auto bad_name = build_mcp_request_headers({{"Bad Name", "1"}});
    ASSERT_FALSE(bad_name);
    EXPECT_TRUE(bad_name.error().text.starts_with("invalid request header name 'Bad Name': "));
    auto bad_value = build_mcp_request_headers({{"X", "a\nb"}});
    ASSERT_FALSE(bad_value);
    EXPECT_TRUE(bad_value.error().text.starts_with("invalid request header value for 'X': "));
}

std::string hostile_script() {
    return test::peers_dir() + "/hostile_stdio_server.mjs";
}

// Reaped by us, not merely exited: a zombie still answers kill(pid, 0).
bool reaped(int pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// One message may take at most the cap, whether it never ends or ends too late: the session
// fails as unreachable with the cap's text, its processes are gone at once, and the pipeline's
// retry reconnects.
TEST_F(McpConnectorTest, AServerMessagePastTheCapEndsTheServer) {
    const std::size_t cap = 1024 * 1024;
    const std::pair<const char*, json::Json> cases[] = {
        {"flood", {{"bytes", 4 * cap}}},  // no line end within the cap
        {"flood", {{"bytes", 0}}},        // no line end ever
        {"huge", {{"bytes", 2 * cap}}},   // a whole line, too long
    };
    for (const auto& [tool, input] : cases) {
        SCOPED_TRACE(input.dump());
        auto registry = std::make_shared<ToolRegistry>();
        (void)registry->install_approval_gate(std::make_shared<testing::RecordingGate>(ApprovalDecision::ApprovedOnce));
        auto connector = build(stdio_server("hostile", {hostile_script()}), {.message_cap = cap});
        ASSERT_TRUE(registry->register_connector(connector));
        ASSERT_TRUE(block_on(connector->open()));
        int group = connector->session_process_group();
        auto call = block_on(connector->call(tool, input));
        ASSERT_FALSE(call);
        EXPECT_EQ(write_tool_error(call.error()), "could not reach mcp-hostile: server message exceeds 1 MiB");
        EXPECT_TRUE(reaped(group));
        EXPECT_FALSE(process_group_running(group));

        // The next call through the pipeline closes the failed session and starts a new one.
        ToolInvocation next;
        next.registry = registry;
        next.connector_id = "mcp-hostile";
        next.tool_name = "plain";
        next.input = json::Json::object();
        auto answer = block_on(invoke_registered_tool(next));
        ASSERT_TRUE(answer) << write_tool_error(answer.error());
        EXPECT_EQ((*answer)["content"][0]["text"], "plain");
        EXPECT_NE(connector->session_process_group(), group);
        block_on(connector->close());
    }
    // A server that floods instead of answering initialize fails its start the same way.
    auto flooding = build(stdio_server("hostile", {hostile_script(), "flood-init"}), {.message_cap = cap});
    auto opened = block_on(flooding->open());
    ASSERT_FALSE(opened);
    EXPECT_EQ(write_tool_error(opened.error()),
              "could not reach mcp-hostile: initialize failed: server message exceeds 1 MiB");
}

// An answer that is not UTF-8 fails its own request at once instead of leaving it to time out;
// such a line without an id is ignored. A server that exits is reaped at once, not when its
// session is closed.
// A server that stops reading its input while it floods the client with requests of its own:
// what waits to be written to it stops growing at the message cap, and a request that would wait
// behind it fails at once instead of running out its time limit.
TEST_F(McpConnectorTest, AServerThatStopsReadingCannotGrowWhatWaitsForIt) {
    const std::size_t cap = 1024 * 1024;
    auto connector = build(stdio_server("hostile", {hostile_script()}), {.call_timeout = 10s, .message_cap = cap});
    auto flooded = block_on(connector->call("deaf-flood", json::Json{{"pings", 200000}}));
    ASSERT_TRUE(flooded) << write_tool_error(flooded.error());
    EXPECT_EQ((*flooded)["content"][0]["text"], "flooded");
    auto next = block_on(connector->call("plain", json::Json::object()));
    ASSERT_FALSE(next);
    EXPECT_EQ(write_tool_error(next.error()),
              "could not reach mcp-hostile: Transport send error: the server is not reading its input");
    block_on(connector->close());
}

TEST_F(McpConnectorTest, UnreadableAnswersAndExitedServers) {
    auto connector = build(stdio_server("hostile", {hostile_script()}), {.call_timeout = 30s});
    auto stray = block_on(connector->call("stray-bad-utf8", json::Json::object()));
    ASSERT_TRUE(stray) << write_tool_error(stray.error());
    EXPECT_EQ((*stray)["content"][0]["text"], "after the stray line");
    auto bad = block_on(connector->call("bad-utf8", json::Json::object()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(write_tool_error(bad.error()),
              "execution failed: MCP tool call failed: the server's answer is not valid UTF-8");
    // The session is still good.
    auto plain = block_on(connector->call("plain", json::Json::object()));
    ASSERT_TRUE(plain) << write_tool_error(plain.error());
    // A long standard-error line without an end costs nothing and stops nothing.
    auto noisy = block_on(connector->call("stderr-flood", json::Json{{"bytes", 3 * 1024 * 1024}}));
    ASSERT_TRUE(noisy) << write_tool_error(noisy.error());
    EXPECT_EQ((*noisy)["content"][0]["text"], "after the flood");

    int group = connector->session_process_group();
    auto gone = block_on(connector->call("exit", json::Json::object()));
    ASSERT_FALSE(gone);
    EXPECT_EQ(write_tool_error(gone.error()), "could not reach mcp-hostile: Transport closed");
    EXPECT_TRUE(reaped(group));
    block_on(connector->close());
}

std::vector<std::string> hostile_http(const char* mode, std::vector<std::string> more = {}) {
    std::vector<std::string> command{test::peers_dir() + "/hostile_http_server.mjs", mode};
    command.insert(command.end(), more.begin(), more.end());
    return command;
}

// A server that answers at once inside an event stream and holds the stream open: every
// request is done when its answer arrives. (Waiting for the stream to end would run into the
// limits, which are kept long enough here that only that wait could reach them.)
TEST_F(McpConnectorTest, StreamsHeldOpenDoNotHoldTheRequests) {
    test::HttpPeer peer(hostile_http("hold"));
    auto connector = build(http_server("held", peer.url()), {.call_timeout = 20s, .handshake_timeout = 20s});
    auto opened = block_on(connector->open());
    ASSERT_TRUE(opened) << write_tool_error(opened.error());
    EXPECT_EQ(names(connector->tools()), std::vector<std::string>{"echo"});
    for (const char* message : {"one", "two", "three"}) {
        auto echoed = block_on(connector->call("echo", json::Json{{"message", message}}));
        ASSERT_TRUE(echoed) << write_tool_error(echoed.error());
        EXPECT_EQ((*echoed)["content"][0]["text"], std::string("echo ") + message);
    }
    block_on(connector->close());
}

// A token the server stops taking mid-session: the call is unreachable, so the pipeline closes
// the session and starts a new one, whose start applies the refusal rules of any start: a stored
// token is kept and named in the error, a stored OAuth record is dropped.
TEST_F(McpConnectorTest, ATokenRefusedMidSessionLeadsToAFreshSession) {
    struct Case {
        HttpAuth auth;
        std::string retried;
        std::optional<std::string> status;
        bool kept;
    };
    const Case cases[] = {
        {TokenAuth{"Bearer"},
         "could not reach mcp-revoking: initialize failed: Transport send error: authorization required (HTTP 401)",
         std::nullopt, true},
        {OAuthAuth{}, "connector not authenticated", "Not connected", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retried);
        secrets = std::make_shared<MemorySecrets>();
        test::HttpPeer peer(hostile_http("revoke"));
        auto server = http_server("revoking", peer.url(), c.auth);
        auto connector = build(server);
        if (std::holds_alternative<TokenAuth>(c.auth)) {
            ASSERT_TRUE(block_on(connector->connect(json::Json{{"token", "good"}}, false)));
        } else {
            McpOAuthCredentials record{.client_id = "client",
                                       .token_response = McpTokenResponse{.access_token = "good"}};
            McpOAuthCredentialStore store(BoundSecretStore::create(secrets, server));
            ASSERT_TRUE(block_on(store.save(record)));
            connector->set_credential_status(McpCredentialStatus::Ready);
        }
        auto registry = std::make_shared<ToolRegistry>();
        (void)registry->install_approval_gate(std::make_shared<testing::RecordingGate>(ApprovalDecision::ApprovedOnce));
        ASSERT_TRUE(registry->register_connector(connector));
        ToolInvocation call;
        call.registry = registry;
        call.connector_id = "mcp-revoking";
        call.tool_name = "echo";
        call.input = json::Json{{"message", "first"}};
        auto first = block_on(invoke_registered_tool(call));
        ASSERT_TRUE(first) << write_tool_error(first.error());

        auto direct = block_on(connector->call("echo", json::Json::object()));
        ASSERT_FALSE(direct);
        EXPECT_EQ(write_tool_error(direct.error()),
                  "could not reach mcp-revoking: Transport send error: authorization required (HTTP 401)");
        auto retried = block_on(invoke_registered_tool(call));
        ASSERT_FALSE(retried);
        EXPECT_EQ(write_tool_error(retried.error()), c.retried);
        EXPECT_EQ(connector->status(), c.status);
        EXPECT_EQ(secrets->items.contains("mcp-revoking") || secrets->items.contains("mcp-revoking:token"), c.kept);
        block_on(connector->close());
    }
}

// Over HTTP the same cap holds for an event that never ends and for a JSON body, and an answer
// that is not UTF-8 fails its request at once.
TEST_F(McpConnectorTest, HttpMessagesPastTheCapOrNotUtf8) {
    const std::size_t cap = 1024 * 1024;
    const struct {
        const char* mode;
        json::Json input;
        std::string error;
    } cases[] = {
        {"flood-event", json::Json::object(), "could not reach mcp-edge: server message exceeds 1 MiB"},
        {"huge-json", {{"bytes", 2 * cap}}, "could not reach mcp-edge: server message exceeds 1 MiB"},
        {"bad-utf8", json::Json::object(),
         "execution failed: MCP tool call failed: the server's answer is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        test::HttpPeer peer(hostile_http(c.mode));
        auto connector = build(http_server("edge", peer.url()), {.call_timeout = 20s, .message_cap = cap});
        auto answer = block_on(connector->call("echo", c.input));
        ASSERT_FALSE(answer);
        EXPECT_EQ(write_tool_error(answer.error()), c.error);
        block_on(connector->close());
    }
}

// A listing answered after tens of MiB of events without data: they neither hold the answer up
// nor pile up in memory, and the server connects. The listing has no time limit of its own.
TEST_F(McpConnectorTest, AListingAnsweredAfterEventsWithoutDataConnects) {
    for (const char* kind : {"data", "named", "id"}) {
        SCOPED_TRACE(kind);
        test::HttpPeer peer(hostile_http("empty-events", {kind, "40"}));
        auto connector = build(http_server("quiet", peer.url()));
        test::reset_peak_resident();
        long long before = test::resident_bytes();
        auto opened = block_on(runtime::with_timeout(60s, connector->open()));
        long long grown = test::peak_resident_bytes() - before;
        ASSERT_TRUE(opened) << "not connected after 60 s";
        ASSERT_TRUE(*opened) << write_tool_error(opened->error());
        EXPECT_EQ(names(connector->tools()), std::vector<std::string>{"echo"});
        EXPECT_LE(grown, 16ll << 20) << "memory grew by " << (grown >> 20) << " MiB";
        block_on(connector->close());
    }
}

// A server that floods the client with requests of its own and never takes the answers: what
// the answers cost the app stays within a small budget whatever the flood, another server is
// served meanwhile, and closing the session ends what is still held.
TEST_F(McpConnectorTest, AFloodOfServerRequestsCostsAFewThreadsAndEndsWithTheSession) {
    test::HttpPeer polite_peer({test::everything_script(), "streamableHttp"});
    test::HttpPeer flooding_peer(hostile_http("ping-flood"));
    auto polite = build(http_server("polite", polite_peer.url()));
    auto warm = block_on(polite->call("echo", json::Json{{"message", "before"}}));
    ASSERT_TRUE(warm) << write_tool_error(warm.error());

    test::UsagePeaks usage;
    auto flooding = build(http_server("flooding", flooding_peer.url()), {.no_answer_timeout = 120s});
    auto opened = block_on(flooding->open());
    ASSERT_TRUE(opened) << write_tool_error(opened.error());
    auto during = block_on(polite->call("echo", json::Json{{"message", "during"}}));
    ASSERT_TRUE(during) << write_tool_error(during.error());
    EXPECT_EQ((*during)["content"][0]["text"], "Echo: during");
    auto held = test::answers_held(flooding_peer);
    ASSERT_FALSE(held.contains("error")) << held.dump();
    EXPECT_GE(held["received"], 1) << held.dump();
    EXPECT_LE(held["most"], 8) << held.dump();

    // Only the close can end the held answers here: their own time limit is far off.
    block_on(flooding->close());
    EXPECT_EQ(test::answers_held(flooding_peer, 0)["held"], 0);
    usage.stop();
    EXPECT_LE(usage.peak_threads() - usage.threads_at_start(), 64);
    EXPECT_LE(usage.peak_descriptors() - usage.descriptors_at_start(), 200);
    block_on(polite->close());
}

runtime::Task<void> connect_in_registry(std::shared_ptr<ToolRegistry> registry, std::string id,
                                        std::shared_ptr<ConnectionOutcome> outcome) {
    auto connecting = connect_registered_connector(std::move(registry), id, std::nullopt, "attempt-" + id, false);
    *outcome = co_await std::move(connecting);
}

// A refresh at the OAuth peer's token endpoint, of a grant it issues aside: what a session's
// token refresh sends. The access token it answers, or what went wrong.
runtime::Task<std::string> refresh_aside(std::string origin) {
    oauth::OAuthHttpRequest grant;
    grant.method = "POST";
    grant.url = origin + "/test/grant";
    grant.headers = {{"Content-Type", "application/json"}};
    grant.body = json::Json{{"client_id", "configured-client"}}.dump();
    auto granting = oauth::send_oauth_http({}, std::move(grant));
    auto granted = co_await std::move(granting);
    if (!granted) co_return "grant: " + granted.error();
    auto refresh_token = json::Json::parse(granted->body, nullptr, false).value("refresh_token", "");
    oauth::OAuthHttpRequest refresh;
    refresh.method = "POST";
    refresh.url = origin + "/token";
    refresh.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    refresh.body = oauth::form_encode({{"grant_type", "refresh_token"},
                                       {"refresh_token", refresh_token},
                                       {"client_id", "configured-client"},
                                       {"client_secret", "configured-secret"}});
    auto refreshing = oauth::send_oauth_http({}, std::move(refresh));
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return "refresh: " + refreshed.error();
    co_return json::Json::parse(refreshed->body, nullptr, false).value("access_token", "none in " + refreshed->body);
}

// Servers that answer initialize and then hold their listing open, which has no time limit of
// its own: each holds its own session and nothing else. A hundred of them connected through the
// registry at once all reach their server, while another server connects and answers a call,
// an OAuth token request is answered, and the app's threads stay within a small budget.
TEST_F(McpConnectorTest, ListingsHeldOpenHoldUpNoOtherRequest) {
    constexpr int kHeld = 100;
    test::HttpPeer holding_peer(hostile_http("hold-list"));
    test::HttpPeer polite_peer({test::everything_script(), "streamableHttp"});
    test::HttpPeer oauth_peer({test::peers_dir() + "/oauth_server.mjs"});
    auto registry = std::make_shared<ToolRegistry>();
    std::vector<std::shared_ptr<McpConnector>> holding;
    for (int i = 0; i < kHeld; ++i) {
        holding.push_back(build(http_server("held-" + std::to_string(i), holding_peer.url())));
        ASSERT_TRUE(registry->register_connector(holding.back()));
    }

    test::UsagePeaks usage;
    std::vector<runtime::TaskHandle> connects;
    std::vector<std::shared_ptr<ConnectionOutcome>> outcomes;
    for (const auto& connector : holding) {
        outcomes.push_back(std::make_shared<ConnectionOutcome>());
        connects.push_back(runtime::spawn(connect_in_registry(registry, connector->id(), outcomes.back())));
    }
    auto held = test::held_by(holding_peer, "at-least=" + std::to_string(kHeld));
    EXPECT_EQ(held["held"], kHeld) << held.dump();

    // Limits short enough that waiting for a held transfer to end would run into them.
    auto polite = build(http_server("polite", polite_peer.url()), {.call_timeout = 10s, .handshake_timeout = 10s});
    auto echoed = block_on(polite->call("echo", json::Json{{"message", "meanwhile"}}));
    ASSERT_TRUE(echoed) << write_tool_error(echoed.error());
    EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: meanwhile");
    auto token = block_on(runtime::with_timeout(20s, refresh_aside(oauth_peer.url(""))));
    ASSERT_TRUE(token) << "the token request had no answer in 20 s";
    EXPECT_FALSE(token->empty());
    EXPECT_EQ(token->find(':'), std::string::npos) << *token;
    usage.stop();
    EXPECT_LE(usage.peak_threads() - usage.threads_at_start(), 64);

    // The page gives up on the connects: each listing ends with its attempt, and the peer is let go.
    for (const auto& connector : holding)
        ASSERT_TRUE(cancel_connector_attempt(*registry, connector->id(), "attempt-" + connector->id()));
    for (const auto& connect : connects) block_on(connect.join());
    for (const auto& outcome : outcomes) {
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(write_connection_error(outcome->error()), "authentication cancelled");
    }
    EXPECT_EQ(test::held_by(holding_peer, "at-most=0")["held"], 0);
    block_on(polite->close());
}

// The page reads the address of a server from auth.transport, tagged "transport" as in the
// server file.
TEST_F(McpConnectorTest, DescriptorTellsThePageTheTransport) {
    const std::pair<McpServerConfig, const char*> cases[] = {
        {http_server("remote", "https://mcp.example/mcp", TokenAuth{"Bearer"}, {{"X-Trace", "on"}}),
         R"({"type":"mcp_server","transport":{"transport":"http","url":"https://mcp.example/mcp"}})"},
        {stdio_server("local", {"server.js", "--stdio"}, {{"LEVEL", "2"}}, {"API_KEY"}),
         R"({"type":"mcp_server","transport":{"transport":"stdio","command":"node","args":["server.js","--stdio"],)"
         R"("env":{"LEVEL":"2"},"secret_env":["API_KEY"]}})"},
    };
    for (const auto& [server, auth] : cases) {
        SCOPED_TRACE(server.id);
        auto manifest = connector_descriptor_to_json(build(server)->descriptor());
        EXPECT_EQ(json::to_compact(manifest["auth"]), auth);
    }
}

TEST_F(McpConnectorTest, HintsAndPresetCalls) {
    auto connector = build(stdio_server("paged", {test::stub_script(), "paging"}));
    ASSERT_TRUE(block_on(connector->open()));
    // Not featured: every tool can send data out; MCP output counts as private
    // service content.
    auto hints = connector->tool_hints("first");
    EXPECT_TRUE(hints.outbound);
    EXPECT_TRUE(hints.reads.private_data && hints.reads.service);
    EXPECT_FALSE(connector->is_trusted());
    EXPECT_FALSE(connector->is_read_only_call("first", json::Json{{"operation", "get_ticket"}}));
    block_on(connector->close());
}

// Against the real keyring of the test session.
TEST_F(McpConnectorTest, CredentialsInTheRealKeyring) {
    pending_deletes::record_config_dir(dir / "config");
    std::string account = "mcp" + std::to_string(::getpid());
    auto keyring = keychain::KeychainSecretStore::create(account);
    auto connector = block_on(
        McpConnector::build(http_server("kr", "http://127.0.0.1:9/mcp", TokenAuth{"Bearer"}), keyring, account));
    EXPECT_EQ(connector->status(), "Not connected");
    auto first = block_on(connector->connect(json::Json{{"token", "secret-token"}}, false));
    ASSERT_TRUE(first) << write_auth_failure(first.error());
    EXPECT_TRUE(*first);
    EXPECT_EQ(connector->status(), std::nullopt);
    // A second connector for the same server finds the token; one for another URL
    // does not.
    auto again = block_on(
        McpConnector::build(http_server("kr", "http://127.0.0.1:9/mcp", TokenAuth{"Bearer"}), keyring, account));
    EXPECT_EQ(again->status(), std::nullopt);
    auto moved = block_on(
        McpConnector::build(http_server("kr", "http://127.0.0.1:10/mcp", TokenAuth{"Bearer"}), keyring, account));
    EXPECT_EQ(moved->status(), "Not connected");
    auto warm = block_on(connector->connect(nullptr, true));
    ASSERT_TRUE(warm);
    EXPECT_FALSE(*warm);

    ASSERT_TRUE(block_on(connector->forget()));
    EXPECT_EQ(connector->status(), "Not connected");
    auto loaded = block_on(keyring->load("mcp-kr:token"));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(block_on(connector->forget()));
    auto after = block_on(connector->connect(nullptr, true));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, AuthFailure::Kind::NotConfigured);
    (void)block_on(keyring->remove("mcp-kr:binding"));
}

TEST_F(McpConnectorTest, ExperimentalPresetsFollowTheFlag) {
    auto registry = std::make_shared<ToolRegistry>();
    auto events = std::make_shared<testing::RecordingSink>();
    ASSERT_TRUE(save_mcp_servers("acct", {stdio_server("slack", {test::stub_script(), "paging"}),
                                          stdio_server("other", {test::stub_script(), "paging"})}));
    McpExperimentalHost host(
        registry, events, [this](const std::string&) { return secrets; }, 10ms);

    auto servers = block_on(host.load_experimental_servers("acct"));
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    auto built = block_on(host.build_connector((*servers)[0], "acct"));
    block_on(host.replace_connector(built));
    host.connectors_changed();
    events->wait_for("connectors:changed", 0);
    auto entry = registry->get_connector("mcp-slack");
    ASSERT_TRUE(entry && *entry);
    auto* connector = dynamic_cast<McpConnector*>((**entry)->connector.get());
    ASSERT_NE(connector, nullptr);
    ASSERT_TRUE(block_on(connector->open()));
    int group = connector->session_process_group();

    block_on(host.remove_connector("mcp-slack"));
    host.connectors_changed();
    events->wait_for("connectors:changed", 1);
    EXPECT_FALSE(*registry->get_connector("mcp-slack"));
    EXPECT_FALSE(process_group_running(group));
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp::client
