/*
 * Stores and reloads, per account and server, the last tool list a server gave, as one JSON array
 * file. The server id is checked before it becomes a file name, and both the read and write paths
 * build the path the same way. Loading is all or nothing and returns an empty list on any failure.
 * Storing writes the whole list atomically and turns a failure into a logged warning.
 */
#include "tools/connectors/mcp/mcp_tool_cache.hpp"

#include "account/active_account.hpp"
#include "common/debug_quote.hpp"
#include "common/files.hpp"
#include "common/log.hpp"

namespace ovra::tools::connectors::mcp {
namespace {

// Tests decoded code points, not bytes, so a C1 control such as U+0085 (bytes C2 85) is caught,
// while the lead and continuation bytes of other characters never match.
bool is_forbidden_id_char(char32_t cp) {
    return cp == '/' || cp == ':' || cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Resolving the path validates the id first, so an invalid id fails before any folder is created;
// the first failing step's error is returned.
Result<void> store_blocking(const McpToolCache& cache, const std::vector<ToolDefinition>& tools) {
    OVRA_TRY(auto path, mcp_tool_cache_path(cache.account_id, cache.server_id));
    if (auto made = files::create_dirs(path.parent_path()); !made) return made;
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& tool : tools) list.push_back(tool_definition_to_json(tool));
    // A torn cache would be a lost tool list: write beside and rename.
    return files::write_atomic(path, json::to_pretty(list), 0644);
}

}  // namespace

Result<void> validate_mcp_server_id(std::string_view id) {
    bool valid = !id.empty();
    // The loop stops at the first forbidden or undecodable code point and otherwise advances by
    // the decoded sequence length.
    for (std::size_t i = 0; valid && i < id.size();) {
        char32_t cp = 0;
        std::size_t n = utf8::detail::decode_valid(id, i, cp);
        if (n == 0) {
            // Not text at all; never a usable file name either.
            valid = false;
            break;
        }
        // Either half of a pair like "a/b" is fine; only the '/' makes the whole id invalid.
        if (is_forbidden_id_char(cp)) valid = false;
        i += n;
    }
    if (!valid) return fail("invalid MCP server id: " + utf8::debug_quote(id));
    return {};
}

// The id check runs before the account lookup, so an id like "x/y" is rejected even for an unknown
// account; for id "files" the result is the account folder plus "mcp_tools/files.json".
Result<std::filesystem::path> mcp_tool_cache_path(std::string_view account_id, std::string_view server_id) {
    if (auto valid = validate_mcp_server_id(server_id); !valid) return std::unexpected(valid.error());
    OVRA_TRY(auto dir, account::account_dir(account_id));
    return dir / "mcp_tools" / (std::string(server_id) + ".json");
}

std::vector<ToolDefinition> load_mcp_tool_cache(const McpToolCache& cache) {
    auto path = mcp_tool_cache_path(cache.account_id, cache.server_id);
    if (!path) return {};
    auto text = files::read(*path);
    if (!text) return {};
    auto parsed = json::parse_strict(*text);
    // A valid JSON object or scalar at the top level counts as a failure just like broken JSON.
    if (!parsed || !parsed->is_array()) return {};
    std::vector<ToolDefinition> out;
    for (const auto& item : *parsed) {
        auto tool = tool_definition_from_json(item);
        // One bad entry discards the whole list rather than returning the entries read so far.
        if (!tool) return {};
        out.push_back(std::move(*tool));
    }
    return out;
}

// The caller gets no result: a failed write leaves any earlier cache file in place and only logs.
void store_mcp_tool_cache(const McpToolCache& cache, const std::vector<ToolDefinition>& tools) {
    if (auto stored = store_blocking(cache, tools); !stored)
        log::get("ovra_lib::tools::connectors::mcp::tool_cache")
            ->warn("failed to cache MCP tools: {}", stored.error().message);
}

}  // namespace ovra::tools::connectors::mcp
