// The client side of the MCP conformance scenarios: the conformance runner starts this program
// with the scenario's server URL as its last argument. It connects, lists the tools and calls
// each once, filling numeric arguments, the way the connector would; exit status 0 on success.

#include "runtime/task.hpp"
#include "tools/connectors/mcp/client/http_transport.hpp"
#include "tools/connectors/mcp/client/mcp_client.hpp"

#include <cstdio>
#include <string>

namespace mcp = ovra::tools::connectors::mcp::client;
using ovra::json::Json;

namespace {

Json arguments_for(const Json& tool) {
    Json arguments = Json::object();
    auto schema = tool.value("inputSchema", Json::object());
    auto properties = schema.value("properties", Json::object());
    int next = 1;
    for (auto& [name, property] : properties.items()) {
        std::string type = property.value("type", "");
        if (type == "number" || type == "integer") arguments[name] = next++;
        if (type == "string") arguments[name] = "text";
    }
    return arguments;
}

ovra::runtime::Task<int> run(std::string url) {
    auto transport = mcp::HttpTransport::create({.url = url});
    auto connecting = mcp::McpClient::connect(transport);
    auto connected = co_await std::move(connecting);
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
    for (const auto& tool : *tools) {
        std::string name = tool.value("name", "");
        auto calling = client->call_tool(name, arguments_for(tool));
        auto result = co_await std::move(calling);
        if (!result) {
            std::fprintf(stderr, "tools/call %s failed: %s\n", name.c_str(), result.error().message.c_str());
            status = 1;
        } else {
            std::printf("%s: %s\n", name.c_str(), ovra::json::to_compact(*result).c_str());
        }
    }
    auto closing = client->close();
    co_await std::move(closing);
    co_return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_URL\n", argv[0]);
        return 2;
    }
    int status = ovra::runtime::block_on(run(argv[argc - 1]));
    ovra::runtime::shutdown();
    return status;
}
