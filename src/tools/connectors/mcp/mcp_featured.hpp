#pragma once

// Featured MCP servers: the ones the built-in connector catalog offers for one-click set-up. A
// configured server that matches one is trusted, and its read-only tools are approved by
// default. A local server started through the package runner counts only when its exact package
// version and environment are vouched for; it then carries its preset's table of read-only
// operations.

#include "common/json.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::tools::connectors::mcp {

struct McpPresetEnv {
    std::string_view name;
    bool (*valid)(std::string_view value);
};

struct McpPresetReadOnlyTool {
    std::string_view tool;
    std::span<const std::string_view> operations;
};

// A local server package the program vouches for. The program holds exactly one.
struct McpPreset {
    std::string_view package;
    std::string_view version;
    std::span<const McpPresetEnv> allowed_env;
    std::span<const McpPresetReadOnlyTool> read_only_operations;
};

const McpPreset& zendesk_preset();

// True when the preset's table lists `operation` as read-only for `tool`.
bool preset_operation_is_read_only(const McpPreset& preset, std::string_view tool, std::string_view operation);

// 1 to 63 bytes of a-z, 0-9 and '-', neither starting nor ending with '-'.
bool is_valid_subdomain_label(std::string_view text);

struct FeaturedCommand {
    std::string command;
    std::vector<std::string> args;

    bool operator==(const FeaturedCommand&) const = default;
};

// The catalog module's source text, compiled in.
std::string_view connector_catalog_text();

// What the catalog text says, read line by line: every `url: '…'` line (normalised), and every
// `command: '…'` line with the `args: [...]` line that follows it.
std::vector<std::string> parse_featured_mcp_urls(std::string_view catalog_text);
std::vector<FeaturedCommand> parse_featured_mcp_commands(std::string_view catalog_text);

// Both lists of the compiled-in catalog, read once per process. Any thread.
std::span<const std::string> featured_mcp_urls();
std::span<const FeaturedCommand> featured_mcp_commands();

// The preset when the server is its exact vouched form: stdio without secret_env, the command
// "npx", the arguments "-y" and "{package}@{version}", and only allowed env entries with valid
// values. Else null.
const McpPreset* vouch_mcp_preset(const McpServerConfig& server);

struct FeaturedFlag {
    bool featured = false;
    const McpPreset* preset = nullptr;
};
// An http server is featured when its normalised URL is a catalog URL. A stdio server is
// featured when the first catalog command with the same command and arguments is vouched for.
FeaturedFlag featured_mcp_flag(const McpServerConfig& server);

}  // namespace ovra::tools::connectors::mcp
