/*
 * Decides which configured MCP servers are featured by reading the compiled-in connector catalog
 * text, and holds the one local package preset the program vouches for. The catalog is split into
 * trimmed lines. A line starting `url: '` gives a normalised URL, and a line starting `command: `
 * is paired with the quoted arguments on the line right after it. Both lists are parsed once into
 * function-local statics. featured_mcp_flag compares a server's transport against them. For a
 * stdio server, vouch_mcp_preset must also accept the exact package, version and env. The preset
 * tables are constexpr arrays reached through spans, so they live for the whole program.
 */
#include "tools/connectors/mcp/mcp_featured.hpp"

#include "tools/connectors/mcp/mcp_tools.hpp"

#include <array>

namespace ovra::tools::connectors::mcp {
namespace {

// The catalog text is pulled in at compile time. Only the shapes of its `url:` and
// `command:`/`args:` lines matter to the parsers below.
constexpr std::string_view kCatalogText =
#include "tools/connectors/mcp/connector_catalog_text.inc"
    ;

// preset_operation_is_read_only matches operation names by exact string, so an operation not
// spelled here is not read-only. Each array's size becomes the length of the span the preset sees.
constexpr std::array<std::string_view, 13> kTicketOperations{"get_ticket",
                                                             "get_ticket_history",
                                                             "list_ticket_comments",
                                                             "get_ticket_attachments",
                                                             "search_tickets",
                                                             "list_tickets",
                                                             "get_linked_incidents",
                                                             "list_sla_policies",
                                                             "list_ticket_fields",
                                                             "list_views",
                                                             "get_view_tickets",
                                                             "list_macros",
                                                             "search"};
constexpr std::array<std::string_view, 18> kHelpCenterOperations{"search_articles",
                                                                 "get_article",
                                                                 "list_categories",
                                                                 "list_sections",
                                                                 "list_articles",
                                                                 "list_promoted_articles",
                                                                 "list_article_translations",
                                                                 "list_section_translations",
                                                                 "list_category_translations",
                                                                 "find_translation_gaps",
                                                                 "list_permission_groups",
                                                                 "list_content_tags",
                                                                 "list_labels",
                                                                 "list_user_segments",
                                                                 "list_article_attachments",
                                                                 "get_article_outline",
                                                                 "get_article_section",
                                                                 "compare_translations"};
constexpr std::array<std::string_view, 5> kUserOperations{"get_current_user", "search_users", "get_user",
                                                          "get_organization", "list_organizations"};
// Pairs each tool name with its operations. The lookup scans every entry with a matching tool
// name, not just the first one.
constexpr std::array<McpPresetReadOnlyTool, 3> kZendeskReadOnly{
    McpPresetReadOnlyTool{"zendesk_tickets", kTicketOperations},
    McpPresetReadOnlyTool{"zendesk_help_center", kHelpCenterOperations},
    McpPresetReadOnlyTool{"zendesk_users", kUserOperations},
};
// The only env variable the preset allows. vouch_mcp_preset rejects the server if this variable's
// value fails is_valid_subdomain_label or if any other env name is present.
constexpr std::array<McpPresetEnv, 1> kZendeskEnv{McpPresetEnv{"ZENDESK_SUBDOMAIN", is_valid_subdomain_label}};
// vouch_mcp_preset joins package and version as "{package}@{version}" and requires that exact
// argument. Changing the version changes which single npx argument is vouched for.
constexpr McpPreset kZendeskPreset{"@fruggr/zendesk-mcp-server", "3.3.0", kZendeskEnv, kZendeskReadOnly};

// The same six characters that isspace accepts in the C locale, checked without any locale lookup.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at '\n', drops a trailing '\r' and trims each line. Empty text gives no lines, and a
// final '\n' adds no empty last line, because the loop stops once the remaining text is empty.
// Example: "a\r\n b \n" gives ["a", "b"].
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(trim(line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The texts at the odd positions when `s` is split at each single quote.
std::vector<std::string> quoted_texts(std::string_view s) {
    // Example: "'npx', '-y'" splits at its quotes into "", "npx", ", ", "-y" and "". The odd parts
    // give ["npx", "-y"]. With "'a', 'b" the last text has no closing quote, so the result is only
    // ["a"].
    std::vector<std::string> out;
    std::size_t part = 0;
    while (true) {
        auto quote = s.find('\'');
        if (part % 2 == 1) {
            // A text is only quoted when its closing quote is there.
            if (quote == std::string_view::npos) break;
            out.emplace_back(s.substr(0, quote));
        }
        if (quote == std::string_view::npos) break;
        s.remove_prefix(quote + 1);
        ++part;
    }
    return out;
}

}  // namespace

const McpPreset& zendesk_preset() {
    return kZendeskPreset;
}

// Returns false both for a tool the table does not name and for an operation missing from that
// tool's list.
bool preset_operation_is_read_only(const McpPreset& preset, std::string_view tool, std::string_view operation) {
    for (const auto& entry : preset.read_only_operations) {
        if (entry.tool != tool) continue;
        for (auto op : entry.operations)
            if (op == operation) return true;
    }
    return false;
}

// Only lower-case letters are accepted: "acme-1" passes, while "Acme", "-acme", "" and any 64-byte
// text fail.
bool is_valid_subdomain_label(std::string_view text) {
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string_view connector_catalog_text() {
    return kCatalogText;
}

// 6 is the length of "url: '". The URL runs to the next quote. If none follows, find answers npos
// and substr keeps the rest of the line. The prefix must match exactly after trimming, so
// "url:'x'" is not read.
std::vector<std::string> parse_featured_mcp_urls(std::string_view catalog_text) {
    std::vector<std::string> out;
    for (auto line : trimmed_lines(catalog_text)) {
        if (!line.starts_with("url: '")) continue;
        auto rest = line.substr(6);
        out.push_back(normalize_mcp_url(rest.substr(0, rest.find('\''))));
    }
    return out;
}

// The arguments are taken only from the line directly after the command line, and that line must
// start with "args: [". Otherwise the command gets no arguments. The 9 and 7 are the lengths of
// those prefixes.
std::vector<FeaturedCommand> parse_featured_mcp_commands(std::string_view catalog_text) {
    std::vector<FeaturedCommand> out;
    auto lines = trimmed_lines(catalog_text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("command: ")) continue;
        std::string_view command_line = lines[i].substr(9);
        std::vector<std::string> args;
        if (i + 1 < lines.size()) {
            ++i;  // consumed whether it is an args line or not
            if (lines[i].starts_with("args: [")) args = quoted_texts(lines[i].substr(7));
        }
        // The command is the last quoted text on its line. A command line with no closed quote
        // gives no entry.
        auto commands = quoted_texts(command_line);
        if (commands.empty()) continue;
        out.push_back(FeaturedCommand{std::move(commands.back()), std::move(args)});
    }
    return out;
}

// A function-local static is initialised once, on the first call, and that initialisation is
// thread-safe by the language rules. The span refers to the static vector, which lives until the
// program exits.
std::span<const std::string> featured_mcp_urls() {
    static const std::vector<std::string> urls = parse_featured_mcp_urls(kCatalogText);
    return urls;
}

std::span<const FeaturedCommand> featured_mcp_commands() {
    static const std::vector<FeaturedCommand> commands = parse_featured_mcp_commands(kCatalogText);
    return commands;
}

// Returns null for an http server, because only a stdio transport passes the first check. A
// non-empty secret_env rejects the server even when everything else matches. Each env entry must
// match some allowed name whose validator accepts its value, and an empty env passes. The
// arguments must be exactly two, "-y" then "{package}@{version}", so "--yes" or an extra argument
// fails.
const McpPreset* vouch_mcp_preset(const McpServerConfig& server) {
    const auto* stdio = std::get_if<StdioTransport>(&server.transport);
    if (!stdio || !stdio->secret_env.empty()) return nullptr;
    const McpPreset& preset = kZendeskPreset;
    if (stdio->command != "npx") return nullptr;
    std::string package = std::string(preset.package) + "@" + std::string(preset.version);
    if (stdio->args.size() != 2 || stdio->args[0] != "-y" || stdio->args[1] != package) return nullptr;
    for (const auto& [name, value] : stdio->env) {
        bool allowed = false;
        for (const auto& env : preset.allowed_env)
            if (env.name == name && env.valid(value)) allowed = true;
        if (!allowed) return nullptr;
    }
    return &preset;
}

// An http server's flag never carries a preset, since vouch_mcp_preset only accepts stdio servers.
// The URL is normalised the same way as the catalog URLs before the comparison.
FeaturedFlag featured_mcp_flag(const McpServerConfig& server) {
    if (const auto* http = std::get_if<HttpTransport>(&server.transport)) {
        std::string url = normalize_mcp_url(http->url);
        for (const auto& featured : featured_mcp_urls())
            if (featured == url) return FeaturedFlag{true, vouch_mcp_preset(server)};
        return {};
    }
    // Any transport that is not http is read as stdio here. A stdio server is featured only when
    // its matching catalog command is also vouched for, so an unvouched catalog command gives
    // featured false.
    const auto& stdio = std::get<StdioTransport>(server.transport);
    for (const auto& featured : featured_mcp_commands()) {
        if (featured.command != stdio.command || featured.args != stdio.args) continue;
        // Only the first matching pair decides.
        const McpPreset* preset = vouch_mcp_preset(server);
        return FeaturedFlag{preset != nullptr, preset};
    }
    return {};
}

}  // namespace ovra::tools::connectors::mcp
