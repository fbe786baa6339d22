#pragma once

// The built-in "tool_results" tools: paged reading of saved results ("read") and completion of
// pending file reads ("complete_file").

#include "common/json.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/result_store/result_store.hpp"

#include <cstdint>

namespace ovra::tools {

inline constexpr std::string_view kResultReaderConnector = "tool_results";

// {"result_id", "offset"?, "limit"?} -> a JSON string: the compact header
// {"next_offset","offset","result_id","total_bytes"}, a line feed and the page.
ToolResult read_saved_result(ResultStore& store, std::uint64_t session, const json::Json& input);

// {"result_id", "value"}: replaces a pending file read by the page's converted value and answers
// it (images unchanged, anything else retained like a tool output).
ToolResult complete_pending_file(ResultStore& store, std::uint64_t session, const json::Json& input);

}  // namespace ovra::tools
