#pragma once

// The file-system connector "filesystem": search, read, write and edit files inside the folders
// the user granted. Every path goes through the path guard; writing exists only while the
// account's write switch is on. Writes replace the file atomically, so a failure half way
// never destroys the user's file.

#include "tools/path_guard/path_guard.hpp"
#include "tools/registry/connector.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ovra::tools::connectors::filesystem {

inline constexpr std::string_view kConnectorId = "filesystem";

std::shared_ptr<Connector> make_filesystem_connector(path_guard::FilesystemAccess access);

// The tools' work, synchronous (the connector runs it on the blocking pool).
ToolResult run_filesystem_tool(const path_guard::FilesystemAccess& access, std::string_view tool_name,
                               const json::Json& input);

// A shell-glob check that fnmatch does not make: every '[' needs its closing ']'. The error
// text names the position.
std::optional<std::string> glob_pattern_error(std::string_view pattern);
bool glob_matches(std::string_view pattern, std::string_view name);

// "image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp" from the first bytes.
std::optional<std::string> image_mime_type(std::string_view head);

// The part of a line shown around a match: from 250 bytes before it, 500 bytes long, on
// character boundaries.
std::string_view snippet_window(std::string_view line, std::size_t match);

}  // namespace ovra::tools::connectors::filesystem
