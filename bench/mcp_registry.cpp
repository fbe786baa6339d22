// ovra-bench-mcp-registry: what `get_tool_registry` costs for one MCP server with many tools.
// The server's list comes from its tool cache (as after a restart), a third of the tools carry
// a pinned auto_approve and a tenth are always allowed, so every look-up of the listing runs.
// The figure is the time for the large list over the time for the small one, measured in the
// same run; linear work gives the ratio of the two sizes.
// Usage: ovra-bench-mcp-registry [small, default 1000] [large, default 10000] [rounds, default 5]

#include "core/command.hpp"
#include "core/paths.hpp"
#include "runtime/task.hpp"
#include "shell/state_registry.hpp"
#include "tools/commands/commands.hpp"
#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/connectors/mcp/mcp_tool_cache.hpp"
#include "unit/tools/connectors/mcp/memory_secret_store.hpp"
#include "tools/registry/fingerprint.hpp"
#include "tools/registry/tool_registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mcp = ovra::tools::connectors::mcp;
using ovra::json::Json;
using Clock = std::chrono::steady_clock;

std::vector<ovra::tools::ToolDefinition> many_tools(int count) {
    std::vector<ovra::tools::ToolDefinition> tools;
    tools.reserve(count);
    for (int i = 0; i < count; ++i) {
        ovra::tools::ToolDefinition tool;
        tool.name = "tool_" + std::to_string(i);
        tool.description = "Looks up record " + std::to_string(i) + " in the catalogue and answers its fields.";
        tool.input_schema = {{"type", "object"},
                             {"properties", {{"id", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                             {"required", {"id"}}};
        tool.read_only = i % 2 == 0;
        tools.push_back(std::move(tool));
    }
    return tools;
}

// Median milliseconds of one `get_tool_registry` with one server of `count` tools.
double time_listing(int count, int rounds) {
    const std::string server_id = "many" + std::to_string(count);
    auto tools = many_tools(count);
    mcp::store_mcp_tool_cache({"bench", server_id}, tools);
    mcp::McpServerConfig server{server_id, "Many tools", std::nullopt, mcp::StdioTransport{"node", {}, {}, {}}};
    auto connector = ovra::runtime::block_on(mcp::build_mcp_connector(server, std::make_shared<ovra::tools::connectors::mcp::testing::MemorySecretStore>(), "bench"));
    auto registry = std::make_shared<ovra::tools::ToolRegistry>();
    (void)registry->register_connector(connector);
    const std::string id = connector->id();
    (void)registry->update_state([&](ovra::tools::ConnectorState& state) {
        for (int i = 0; i < count; ++i) {
            const auto& tool = tools[i];
            auto pin = ovra::tools::definition_fingerprint(tool);
            if (i % 3 == 0) {
                state.tool_policies[id][tool.name] = ovra::tools::ToolPolicy::AutoApprove;
                state.approved_tools[id][tool.name] = pin;
            }
            if (i % 10 == 0) state.always_allowed[id][tool.name] = pin;
        }
        return false;
    });
    ovra::shell::StateRegistry states;
    states.manage(registry);
    const ovra::core::CommandRow* row = nullptr;
    for (const auto& candidate : ovra::tools::command_rows())
        if (candidate.name == "get_tool_registry") row = &candidate;
    std::vector<double> times;
    for (int i = 0; i < rounds + 1; ++i) {
        ovra::core::CommandContext call{"get_tool_registry", "ovra-window", "ovra-window", "ovra://localhost", &states};
        auto start = Clock::now();
        auto answer = ovra::runtime::block_on(row->run_task(call, Json::object()));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!answer || answer->size() != 1 || (*answer)[0]["tools"].size() != static_cast<std::size_t>(count)) {
            std::fprintf(stderr, "unexpected answer for %d tools\n", count);
            std::exit(1);
        }
        if (i > 0) times.push_back(ms);  // the first round warms caches
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int small = argc > 1 ? std::atoi(argv[1]) : 1000;
    int large = argc > 2 ? std::atoi(argv[2]) : 10000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    auto root = fs::temp_directory_path() / ("ovra-bench-registry-" + std::to_string(::getpid()));
    ovra::core::testing::set_app_dirs_root(root);
    double small_ms = time_listing(small, rounds);
    double large_ms = time_listing(large, rounds);
    std::printf("get_tool_registry, one MCP server: %6d tools %10.2f ms\n", small, small_ms);
    std::printf("get_tool_registry, one MCP server: %6d tools %10.2f ms\n", large, large_ms);
    std::printf("ratio %.2f for %.0fx the tools (goal <= %.0f)\n", large_ms / small_ms,
                static_cast<double>(large) / small, 1.5 * large / small);
    fs::remove_all(root);
    return 0;
}
