#pragma once

// The page's commands for the account's MCP servers: save (add or change), list and remove.
// A save drops keyring items that no longer fit the server and puts a fresh connector in place
// of the old one; a removal takes the server's items, file entry, connector, cached tools and
// permission traces away.

#include "core/command.hpp"
#include "tools/connectors/mcp/mcp_server_config.hpp"

namespace ovra::tools::connectors::mcp {

// {server: McpServerConfig, featured?: boolean} -> null. Task.
runtime::Task<core::CommandResult> save_mcp_server(core::CommandContext call, json::Json args);
// {serverId: text, featured?: boolean} -> null. Task.
runtime::Task<core::CommandResult> remove_mcp_server(core::CommandContext call, json::Json args);
// {} -> the active account's servers in the file's JSON form. Inline (main thread).
// Each server in the file's own key order (the writer's), not re-sorted.
core::OrderedCommandResult list_mcp_servers(const core::CommandContext& call, const json::Json& args);

// Whether two servers are reached the same way: their transports' JSON forms are equal. Names,
// description and id are not compared.
bool same_mcp_transport(const McpServerConfig& a, const McpServerConfig& b);

}  // namespace ovra::tools::connectors::mcp
