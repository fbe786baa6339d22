#pragma once

// Turns the tool list an MCP server answers into the tool system's definitions: hidden
// characters removed from everything that is shown or sent on, a default policy per tool, and
// names the server lists more than once dropped. Cached lists get the same cleaning, so an
// edited cache file cannot bring hidden characters or another default policy back.

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/registry/connector.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::mcp {

struct McpToolAnnotations {
    std::optional<std::string> title;
    std::optional<bool> read_only_hint;
    std::optional<bool> destructive_hint;
    std::optional<bool> idempotent_hint;
    std::optional<bool> open_world_hint;

    bool operator==(const McpToolAnnotations&) const = default;
};

// One tool as a server lists it (the fields the tool system looks at).
struct McpTool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    json::Json input_schema = json::Json::object();
    std::optional<McpToolAnnotations> annotations;

    bool operator==(const McpTool&) const = default;
};

// One entry of a `tools/list` result ("name", "title", "description", "inputSchema",
// "annotations" {"title", "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"});
// other members are ignored. "name" and "inputSchema" (an object) are required.
Result<McpTool> mcp_tool_from_json(const json::Json& value);

// Drops hidden characters; U+FE0E/U+FE0F only at the start or after another variation
// selector. A text without hidden characters comes back unchanged.
std::string strip_hidden_chars(std::string_view text);

// Cleans title, description and every string of the schema (keys included); the name is left
// as it is. The policy becomes auto_approve for a read-only tool of a featured server, ask
// otherwise, whatever the definition carried before.
ToolDefinition sanitize_mcp_tool_definition(ToolDefinition tool, bool featured);

// Definitions in the server's order, each sanitised. The title falls back to the annotations'
// title; a missing description becomes the empty text.
std::vector<ToolDefinition> map_mcp_tools(const std::vector<McpTool>& tools, bool featured);

// Drops every copy of a name that occurs more than once, with one warning per such name
// ("mcp-{id}: dropped tool {quoted name}, listed {n} times"); the rest keep their order.
std::vector<ToolDefinition> drop_duplicate_mcp_tools(std::string_view server_id, std::vector<ToolDefinition> tools);

// A list read from the tool cache: sanitised, then without duplicates.
std::vector<ToolDefinition> prepare_cached_mcp_tools(std::string_view server_id, std::vector<ToolDefinition> tools,
                                                     bool featured);

// Every trailing '/' removed and ASCII letters lower-cased: the form featured URLs are
// compared in.
std::string normalize_mcp_url(std::string_view url);

}  // namespace ovra::tools::connectors::mcp
