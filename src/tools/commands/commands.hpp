#pragma once

// The tool system's IPC commands: one table row per command, each body a free function.

#include "common/json.hpp"
#include "core/command.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ovra::tools {

std::span<const core::CommandRow> command_rows();

namespace commands {

// The debug log form of a tool result: at most 4000 bytes, cut at a character boundary and
// followed by "… [truncated, {} bytes total]".
std::string log_preview(std::string_view text);

// Writes the redacted debug log lines of a successful answer (nothing when debug is off).
void log_tool_result(std::string_view connector_id, std::string_view tool_name, const json::Json& result);

}  // namespace commands
}  // namespace ovra::tools
