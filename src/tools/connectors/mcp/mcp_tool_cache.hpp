#pragma once

// The last tool list each MCP server answered, kept per account in
// "mcp_tools/{server id}.json", so a connector lists its tools at once after start-up and falls
// back to them when its session closes.

#include "common/error.hpp"
#include "tools/registry/connector.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::mcp {

// Server ids become file names and keyring keys: not empty, and no '/', ':', '\\' or control
// character (U+0000..U+001F, U+007F..U+009F). Else "invalid MCP server id: {quoted id}".
Result<void> validate_mcp_server_id(std::string_view id);

// The account folder, "mcp_tools", "{server id}.json"; the id is checked first.
Result<std::filesystem::path> mcp_tool_cache_path(std::string_view account_id, std::string_view server_id);

struct McpToolCache {
    std::string account_id;
    std::string server_id;
};

// The cached list; empty on any failure (no file, unreadable, not a list of definitions), with
// nothing logged. Callers clean it with prepare_cached_mcp_tools. Blocking (small files).
std::vector<ToolDefinition> load_mcp_tool_cache(const McpToolCache& cache);

// Writes the list through a temporary file and a rename, creating the folder. A failure is
// logged ("failed to cache MCP tools: {}") and otherwise ignored. Blocking (small files).
void store_mcp_tool_cache(const McpToolCache& cache, const std::vector<ToolDefinition>& tools);

}  // namespace ovra::tools::connectors::mcp
