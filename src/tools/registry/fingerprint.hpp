#pragma once

// Pinning of a tool's definition: a digest of what the user saw when approving it, so that a
// changed definition must be approved again.

#include "common/json.hpp"
#include "tools/registry/connector.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools {

class ToolRegistry;

// Objects with their members ordered by key at every depth; arrays keep their order.
json::Json canonical_json(const json::Json& value);

// SHA-256 (64 lower-case hex digits) of the compact JSON array [title|null, description,
// canonical input_schema, read_only|null, open_world|null].
std::string definition_fingerprint(const ToolDefinition& tool);

// Only connectors whose id begins "mcp-" have fingerprints; nothing for other ids, an unknown
// connector or an unlisted tool. Takes the registry lock briefly and calls Connector::tools.
Result<std::optional<std::string>> tool_definition_fingerprint(ToolRegistry& registry, std::string_view connector_id,
                                                               std::string_view tool_name);
// The same for a definition already at hand (listings walk the tool list once).
std::optional<std::string> tool_definition_fingerprint(std::string_view connector_id, const ToolDefinition& tool);

}  // namespace ovra::tools
