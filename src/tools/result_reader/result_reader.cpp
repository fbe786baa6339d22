/*
 * Serves two tool calls against the result store: paging through a saved result, and finishing a
 * pending file read. Both check the caller's session first, then find the entry by its "result_id"
 * through find_entry. Reading holds the lock for the whole call. It answers a compact JSON header,
 * a line feed and a slice of the saved text cut on UTF-8 boundaries. Completing removes the
 * pending entry under the lock, then, unlocked, returns an image result as is or passes the value
 * to retain_tool_result.
 */
#include "tools/result_reader/result_reader.hpp"

#include "common/utf8.hpp"

#include <algorithm>

namespace ovra::tools {
namespace {

constexpr std::string_view kUnavailable =
    "Saved tool result expired or is unavailable. Use a narrower read-only source query; do not repeat a write "
    "operation.";
constexpr std::size_t kMaxConvertedFileBytes = 8'388'608;
constexpr std::size_t kMaxImageDataBytes = 6'990'508;
constexpr std::size_t kMaxPathBytes = 8192;

ToolError invalid(std::string_view text) {
    return ToolError::invalid_input(std::string(text));
}

// The entry named by the input's "result_id".
std::expected<std::deque<SavedResult>::iterator, ToolError> find_entry(ResultStore::Contents& contents,
                                                                       const json::Json& input) {
    // This object check runs before optional_count, so the later key lookups in read_saved_result
    // always see an object.
    if (!input.is_object() || !input.contains("result_id") || !input["result_id"].is_string())
        return std::unexpected(invalid("result_id is required"));
    const auto& id = input["result_id"].get_ref<const std::string&>();
    auto it = std::find_if(contents.entries.begin(), contents.entries.end(),
                           [&](const SavedResult& entry) { return entry.result_id == id; });
    // An id that was evicted, or dropped by a session reset, gets the same "unavailable" answer.
    if (it == contents.entries.end()) return std::unexpected(invalid(kUnavailable));
    return it;
}

std::expected<std::uint64_t, ToolError> optional_count(const json::Json& input, const char* key,
                                                       std::uint64_t fallback) {
    auto it = input.find(key);
    if (it == input.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::unexpected(ToolError::invalid_input(std::string(key) + " must be a nonnegative integer"));
}

bool is_string_within(const json::Json& object, const char* key, std::size_t limit) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>().size() <= limit;
}

bool is_image_file_result(const json::Json& value) {
    if (!value.is_object()) return false;
    auto type = value.find("type");
    auto image_id = value.find("image_id");
    auto mime = value.find("mime_type");
    return type != value.end() && *type == "ovra_file_image" && image_id != value.end() && image_id->is_string() &&
           is_string_within(value, "path", kMaxPathBytes) && mime != value.end() && mime->is_string() &&
           is_supported_image_mime(mime->get_ref<const std::string&>()) &&
           is_string_within(value, "data", kMaxImageDataBytes);
}

}  // namespace

ToolResult read_saved_result(ResultStore& store, std::uint64_t session, const json::Json& input) {
    auto contents = store.lock();
    auto valid = check_result_session(*contents, session);
    if (!valid) return std::unexpected(std::move(valid.error()));
    auto entry = find_entry(*contents, input);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A pending entry holds only the placeholder text, so it cannot be paged until
    // complete_pending_file replaces it.
    if ((*entry)->pending) return std::unexpected(invalid("File conversion has not completed."));

    auto offset = optional_count(input, "offset", 0);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto limit = optional_count(input, "limit", kPageLimit);
    if (!limit) return std::unexpected(std::move(limit.error()));
    std::uint64_t page = std::min<std::uint64_t>(*limit, kPageLimit);
    if (page == 0) return std::unexpected(invalid("limit must be greater than zero bytes"));

    std::string_view text((*entry)->text);
    std::uint64_t total = text.size();
    // offset may equal total, which answers an empty page with next_offset null; since offset is
    // at most total, offset + page below cannot overflow.
    if (*offset > total || !utf8::is_char_boundary(text, *offset))
        return std::unexpected(invalid("offset must be a UTF-8 character boundary within the saved output"));
    std::uint64_t end = *offset + page;
    // Example: total 40000, offset 0, no limit: end 16000 is moved back to the start of the
    // character it splits, say 15998, which becomes next_offset. With total 10000 the page ends at
    // total and next_offset is null.
    if (end < total) {
        end = utf8::floor_char_boundary(text, end);
        // Happens only when page is smaller than the multibyte character at offset, e.g. limit 2
        // at a 3-byte character.
        if (end == *offset) return std::unexpected(invalid("limit is too small to include the next UTF-8 character"));
    } else {
        end = total;
    }

    json::OrderedJson header = json::OrderedJson::object();
    header["next_offset"] = end < total ? json::OrderedJson(end) : json::OrderedJson(nullptr);
    header["offset"] = *offset;
    header["result_id"] = (*entry)->result_id;
    header["total_bytes"] = total;
    std::string answer = json::to_compact(header);
    answer += '\n';
    answer.append(text.substr(*offset, end - *offset));
    return json::Json(std::move(answer));
}

ToolResult complete_pending_file(ResultStore& store, std::uint64_t session, const json::Json& input) {
    // The value is checked before taking the lock: one whose compact JSON exceeds
    // kMaxConvertedFileBytes, or that is itself an "ovra_file" reference, is refused.
    if (!input.is_object() || !input.contains("value")) return std::unexpected(invalid("value is required"));
    const json::Json& value = input["value"];
    if (json::to_compact(value).size() > kMaxConvertedFileBytes ||
        (value.is_object() && value.contains("type") && value["type"] == "ovra_file"))
        return std::unexpected(invalid("Invalid converted file result."));

    std::string connector_id;
    {
        // Scoped so the lock is released before retain_tool_result, which locks the store again; a
        // std::mutex cannot be locked twice by one thread.
        auto contents = store.lock();
        auto valid = check_result_session(*contents, session);
        if (!valid) return std::unexpected(std::move(valid.error()));
        auto entry = find_entry(*contents, input);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!(*entry)->pending) return std::unexpected(invalid("Not a pending file read."));
        connector_id = (*entry)->connector_id;
        // Subtracts the placeholder size that register_pending_file_read added, keeping used equal
        // to the summed entry texts.
        contents->used -= (*entry)->text.size();
        contents->entries.erase(*entry);
    }
    if (is_image_file_result(value)) return value;
    return retain_tool_result(store, session, connector_id, value);
}

}  // namespace ovra::tools
