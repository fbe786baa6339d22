#pragma once

// The file-transport form of a tool's answer: files read as files and MCP images become file
// references the page fetches; the text goes through the result store's size limit.

#include "common/json.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/result_store/result_store.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovra::tools {

inline constexpr std::size_t kMaxImageBase64Bytes = 6'990'508;  // Base64 length of 5 MiB
inline constexpr std::size_t kMaxImageBytes = 5'242'880;
inline constexpr std::size_t kMaxImagesPerOutput = 10;
inline constexpr std::size_t kMaxImageBytesPerOutput = 20'971'520;
inline constexpr std::size_t kMaxFilePathBytes = 8192;

// {"value": V, "file_transport": true}.
json::Json wrap_file_transport(json::Json value);

// The answer under file transport for a successful, cleaned output `value`. `fs_read_as_file`
// is set for a filesystem "fs_read" with format "file". The output is taken by value and changed
// in place: move it in, images can be megabytes.
ToolResult convert_tool_output(ResultStore& store, std::uint64_t session, std::string_view connector_id,
                               bool fs_read_as_file, json::Json value);

}  // namespace ovra::tools
