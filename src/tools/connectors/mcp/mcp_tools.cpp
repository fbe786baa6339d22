/*
 * Parses the entries of a server's tool listing into McpTool values, maps them to tool definitions
 * and cleans those definitions. Each definition from map_mcp_tools passes through
 * sanitize_mcp_tool_definition, which also sets the default policy. Cached definitions go through
 * the same cleaning in prepare_cached_mcp_tools before duplicate names are removed. URL
 * normalisation gives featured-server comparisons one form.
 */
#include "tools/connectors/mcp/mcp_tools.hpp"

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "tools/sanitize/hidden_chars.hpp"

#include <unordered_map>

namespace ovra::tools::connectors::mcp {
namespace {

using json::Json;

// An absent or null member yields an empty optional, not an error; only a present value of another
// type fails.
Result<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<bool>> optional_flag(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<bool>();
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    return std::optional<bool>(it->get<bool>());
}

}  // namespace

// Any wrong type in a recognised member fails the whole entry; a null "annotations" is treated as
// absent, but a null "name" or "inputSchema" is rejected.
Result<McpTool> mcp_tool_from_json(const Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct Tool"));
    McpTool tool;
    auto name = value.find("name");
    if (name == value.end()) return fail(json::missing_field("name"));
    if (!name->is_string()) return fail(json::invalid_type(*name, "a string"));
    tool.name = name->get<std::string>();
    OVRA_TRY(tool.title, optional_text(value, "title"));
    OVRA_TRY(tool.description, optional_text(value, "description"));
    auto schema = value.find("inputSchema");
    if (schema == value.end()) return fail(json::missing_field("inputSchema"));
    if (!schema->is_object()) return fail(json::invalid_type(*schema, "a map"));
    // The schema object is kept whole, with unknown members, for later sanitising.
    tool.input_schema = *schema;
    if (auto a = value.find("annotations"); a != value.end() && !a->is_null()) {
        if (!a->is_object()) return fail(json::invalid_type(*a, "struct ToolAnnotations"));
        McpToolAnnotations annotations;
        OVRA_TRY(annotations.title, optional_text(*a, "title"));
        OVRA_TRY(annotations.read_only_hint, optional_flag(*a, "readOnlyHint"));
        OVRA_TRY(annotations.destructive_hint, optional_flag(*a, "destructiveHint"));
        OVRA_TRY(annotations.idempotent_hint, optional_flag(*a, "idempotentHint"));
        OVRA_TRY(annotations.open_world_hint, optional_flag(*a, "openWorldHint"));
        tool.annotations = std::move(annotations);
    }
    return tool;
}

std::string strip_hidden_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // is_hidden_at decides from the preceding code point, which is how a variation selector after
    // a visible character survives.
    std::optional<char32_t> previous;
    sanitize::for_each_code_point(text, [&](const sanitize::CodePoint& cp) {
        // The previous code point counts whether it was kept or dropped.
        if (!sanitize::is_hidden_at(previous, cp.value)) out.append(cp.bytes);
        previous = cp.value;
    });
    return out;
}

ToolDefinition sanitize_mcp_tool_definition(ToolDefinition tool, bool featured) {
    // Only an explicit read-only true counts: on a featured server a tool whose readOnlyHint was
    // absent still gets Ask.
    tool.policy = featured && tool.read_only.value_or(false) ? ToolPolicy::AutoApprove : ToolPolicy::Ask;
    tool.description = strip_hidden_chars(tool.description);
    if (tool.title) tool.title = strip_hidden_chars(*tool.title);
    // Every string of the schema, keys included, passes through the same stripping as the
    // description.
    sanitize::rewrite_hidden_chars_in_json(tool.input_schema, [](std::string_view s) { return strip_hidden_chars(s); });
    return tool;
}

std::vector<ToolDefinition> map_mcp_tools(const std::vector<McpTool>& tools, bool featured) {
    std::vector<ToolDefinition> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) {
        ToolDefinition d;
        d.name = tool.name;
        // A top-level title wins; the annotations' title is used only when there is none.
        if (tool.title)
            d.title = tool.title;
        else if (tool.annotations && tool.annotations->title)
            d.title = tool.annotations->title;
        d.description = tool.description.value_or("");
        d.input_schema = tool.input_schema;
        // Without annotations, read_only and open_world keep the ToolDefinition defaults, so the
        // policy step sees no read-only hint.
        if (tool.annotations) {
            d.read_only = tool.annotations->read_only_hint;
            d.open_world = tool.annotations->open_world_hint;
        }
        out.push_back(sanitize_mcp_tool_definition(std::move(d), featured));
    }
    return out;
}

std::vector<ToolDefinition> drop_duplicate_mcp_tools(std::string_view server_id, std::vector<ToolDefinition> tools) {
    // First pass counts every name. Example: names a, b, a give a=2, b=1, so output is [b] with
    // one warning for a.
    std::unordered_map<std::string, std::size_t> counts;
    for (const auto& tool : tools) ++counts[tool.name];
    bool any = false;
    for (const auto& [name, count] : counts) {
        if (count < 2) continue;
        any = true;
        // A server that lists a name twice leaves it unclear which definition a call would
        // reach; neither copy is offered.
        log::get("ovra_lib::tools::connectors::mcp")
            ->warn("mcp-{}: dropped tool {}, listed {} times", server_id, utf8::debug_quote(name), count);
    }
    // With no repeated name, the list is returned as it came, without a second pass.
    if (!any) return tools;
    std::vector<ToolDefinition> out;
    for (auto& tool : tools)
        if (counts[tool.name] == 1) out.push_back(std::move(tool));
    return out;
}

std::vector<ToolDefinition> prepare_cached_mcp_tools(std::string_view server_id, std::vector<ToolDefinition> tools,
                                                     bool featured) {
    // Sanitising leaves names as they are, so the duplicate check sees the same names the cache
    // file held.
    for (auto& tool : tools) tool = sanitize_mcp_tool_definition(std::move(tool), featured);
    return drop_duplicate_mcp_tools(server_id, std::move(tools));
}

std::string normalize_mcp_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    std::string out(url);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace ovra::tools::connectors::mcp
