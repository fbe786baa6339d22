// The client side of the MCP conformance scenarios: the conformance runner starts this program
// with the scenario's server URL as its last argument. It connects, lists the tools and calls
// each once, filling numeric arguments, the way the connector would; exit status 0 on success.
// A server that demands authorization is signed in to first, through a headless "browser" that
// follows the authorization redirect back to the sign-in's loopback listener.

#include "runtime/task.hpp"
#include "tools/connectors/mcp/client/http_transport.hpp"
#include "tools/connectors/mcp/client/mcp_client.hpp"

#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/oauth/oauth_flow.hpp"
#include "tools/oauth/oauth_http.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace mcp = ovra::tools::connectors::mcp::client;
using ovra::json::Json;

namespace {

// Fills the properties of the tool's inputSchema. Number and integer properties get 1, 2, 3… in
// the order items() yields them, strings get "text", and others are left out. A missing schema or
// properties gives an empty object.
Json arguments_for(const Json& tool) {
    Json arguments = Json::object();
    auto schema = tool.value("inputSchema", Json::object());
    auto properties = schema.value("properties", Json::object());
    int next = 1;
    for (auto& [name, property] : properties.items()) {
        // A property without a "type" yields "", so it is skipped.
        std::string type = property.value("type", "");
        if (type == "number" || type == "integer") arguments[name] = next++;
        if (type == "string") arguments[name] = "text";
    }
    return arguments;
}

namespace oauth = ovra::tools::oauth;
namespace config = ovra::tools::connectors::mcp;

// Keeps secrets in a map behind a mutex, for this process only. Loading a missing key gives an
// empty optional rather than an error, and removing one still succeeds.
class MemorySecrets : public ovra::tools::keychain::SecretStore {
public:
    ovra::runtime::Task<ovra::Result<void>> store(std::string key, std::string secret) override {
        std::lock_guard lock(m_mutex);
        m_items[key] = secret;
        co_return ovra::Result<void>{};
    }
    ovra::runtime::Task<ovra::Result<std::optional<std::string>>> load(std::string key) override {
        std::lock_guard lock(m_mutex);
        auto it = m_items.find(key);
        if (it == m_items.end()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(it->second);
    }
    ovra::runtime::Task<ovra::Result<void>> remove(std::string key) override {
        std::lock_guard lock(m_mutex);
        m_items.erase(key);
        co_return ovra::Result<void>{};
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_items;
};

// The user's browser: load the authorization page and follow its redirect back to the app.
ovra::runtime::Task<void> follow_redirect(std::string url) {
    oauth::OAuthHttpRequest request;
    request.url = url;
    // Redirects are not followed, so the authorization response's Location header can be read
    // instead of the page it points to.
    request.follow_redirects = false;
    auto asking = oauth::send_oauth_http({}, std::move(request));
    auto answer = co_await std::move(asking);
    // A failed request or a response without Location ends this coroutine after the message, and
    // the callback is never visited.
    auto location = answer ? answer->header("location") : std::nullopt;
    if (!location) {
        std::fprintf(stderr, "the authorization page did not redirect\n");
        co_return;
    }
    // The second request visits the redirect target, the sign-in's loopback callback; its answer
    // is ignored.
    oauth::OAuthHttpRequest back;
    back.url = *location;
    auto returning = oauth::send_oauth_http({}, std::move(back));
    co_await std::move(returning);
}

// Spawns the headless browser and reports success at once, so the opener does not wait for the
// redirect round trip.
ovra::runtime::Task<ovra::Result<void>> open_headless(std::string url) {
    ovra::runtime::spawn(follow_redirect(std::move(url)));
    co_return ovra::Result<void>{};
}

ovra::runtime::Task<int> run_signed_in(std::string url) {
    // A scenario with a pre-registered client names it in its context.
    config::OAuthAuth auth;
    std::optional<Json> credentials;
    // The context is parsed without throwing; anything other than an object with client_id leaves
    // auth at its defaults.
    if (const char* context = std::getenv("MCP_CONFORMANCE_CONTEXT")) {
        auto parsed = Json::parse(context, nullptr, false);
        if (parsed.is_object() && parsed.contains("client_id")) {
            auth.client_id = parsed.value("client_id", "");
            // The client secret goes to connect as credentials, not into the server configuration.
            if (parsed.contains("client_secret")) credentials = Json{{"client_secret", parsed["client_secret"]}};
        }
    }
    config::McpServerConfig server{"conformance", "Conformance", std::nullopt,
                                   config::HttpTransport{url, std::move(auth), {}}};
    mcp::McpConnectorOptions options;
    options.oauth.ports = {0};
    options.oauth.wait = std::chrono::seconds(30);
    // The sign-in page is opened by the headless browser instead of a real one.
    options.oauth.opener = [](std::string page) { return open_headless(std::move(page)); };
    // A fresh MemorySecrets each run means no token from an earlier run is ever found.
    auto building = mcp::McpConnector::build(server, std::make_shared<MemorySecrets>(), "conformance", options);
    auto connector = co_await std::move(building);
    auto connecting = connector->connect(credentials, false);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        std::fprintf(stderr, "sign-in failed: %s\n", ovra::tools::write_auth_failure(connected.error()).c_str());
        co_return 1;
    }
    auto opening = connector->open();
    auto opened = co_await std::move(opening);
    if (!opened) {
        std::fprintf(stderr, "session failed: %s\n", ovra::tools::write_tool_error(opened.error()).c_str());
        co_return 1;
    }
    int status = 0;
    // Each tool is called once; a failure sets status to 1 but the loop goes on, so every tool is
    // tried.
    for (const auto& tool : connector->tools()) {
        // The schema is wrapped as {"inputSchema": …} so arguments_for reads it the same way as a
        // raw tools/list entry.
        Json described = {{"inputSchema", tool.input_schema}};
        auto calling = connector->call(tool.name, arguments_for(described));
        auto result = co_await std::move(calling);
        if (!result) {
            std::fprintf(stderr, "tools/call %s failed: %s\n", tool.name.c_str(),
                         ovra::tools::write_tool_error(result.error()).c_str());
            status = 1;
        }
    }
    // Close is reached only after the loop; the early returns on sign-in or session failure skip
    // it.
    auto closing = connector->close();
    co_await std::move(closing);
    co_return status;
}

// A plain connection is tried first, and only an Unauthorized error switches to the signed-in
// path, which builds its own connector from the same URL.
ovra::runtime::Task<int> run(std::string url) {
    auto transport = mcp::HttpTransport::create({.url = url});
    auto connecting = mcp::McpClient::connect(transport);
    auto connected = co_await std::move(connecting);
    if (!connected && connected.error().kind == mcp::ClientError::Kind::Unauthorized) {
        auto signing_in = run_signed_in(url);
        co_return co_await std::move(signing_in);
    }
    if (!connected) {
        std::fprintf(stderr, "initialize failed: %s\n", connected.error().message.c_str());
        co_return 1;
    }
    auto client = *connected;
    auto listing = client->list_tools();
    auto tools = co_await std::move(listing);
    if (!tools) {
        std::fprintf(stderr, "tools/list failed: %s\n", tools.error().message.c_str());
        co_return 1;
    }
    int status = 0;
    // Each listed tool is raw JSON; one without a name is called with "".
    for (const auto& tool : *tools) {
        std::string name = tool.value("name", "");
        auto calling = client->call_tool(name, arguments_for(tool));
        auto result = co_await std::move(calling);
        if (!result) {
            std::fprintf(stderr, "tools/call %s failed: %s\n", name.c_str(), result.error().message.c_str());
            status = 1;
        } else {
            // Successful results go to standard output as compact JSON; failures go to standard
            // error.
            std::printf("%s: %s\n", name.c_str(), ovra::json::to_compact(*result).c_str());
        }
    }
    auto closing = client->close();
    co_await std::move(closing);
    co_return status;
}

}  // namespace

// The URL is taken from the last argument, so any earlier ones are ignored; fewer than one
// argument exits with status 2.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_URL\n", argv[0]);
        return 2;
    }
    // block_on runs the task to completion, and the runtime is shut down before the status is
    // returned.
    int status = ovra::runtime::block_on(run(argv[argc - 1]));
    ovra::runtime::shutdown();
    return status;
}
