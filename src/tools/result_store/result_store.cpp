/*
 * Keeps whole copies of tool outputs too large for the model, and placeholders for pending file
 * reads, in a deque ordered oldest first. The deque sits behind a mutex that ResultStore::lock
 * hands out as an Access. Each entry's text size counts in used, and adding an entry evicts the
 * oldest ones until it fits capacity. Every operation compares the caller's session number with
 * the current one, so results from before a reset are refused. An Access destroyed during
 * exception unwinding poisons the store; the next lock clears all entries and starts a new
 * session.
 */
#include "tools/result_store/result_store.hpp"

#include "common/random.hpp"
#include "common/utf8.hpp"

#include <exception>
#include <utility>

namespace ovra::tools {
namespace {

constexpr std::string_view kExpiredSession =
    "Tool result belongs to an expired account session. Do not repeat a write to recover its output.";
constexpr std::string_view kSavedLine = "\n[Ovra saved tool result: result_id={}; reader=tool_results__read]";
constexpr std::string_view kRetainedNotice =
    "\n\n[Tool result truncated. Read omitted output with tool_results__read: result_id={} offset=0 limit=16000. "
    "Offsets are UTF-8 bytes. Do not repeat a write operation to recover its output. References expire on logout, "
    "restart or cache eviction.]\n\n";
constexpr std::string_view kTooLargeNotice =
    "\n\n[Tool result truncated; too large to retain for paging. Use a narrower read-only source query. Do not "
    "repeat a write operation to recover its output.]\n\n";
constexpr std::string_view kErrorMarker = "[MCP isError=true: the tool reported an error.]\n";

// Replaces only the first "{}" in the pattern with the id.
std::string fill_id(std::string_view pattern, std::string_view id) {
    std::string out(pattern);
    auto at = out.find("{}");
    out.replace(at, 2, id);
    return out;
}

// Removes white space outside strings from valid JSON text, keeping everything else as written.
std::string minify_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    // A backslash inside a string sets escaped, so the next character, even a quote, is copied
    // without ending the string; e.g. {"a": "x \" y"} becomes {"a":"x \" y"}.
    for (char c : text) {
        if (in_string) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        // These four characters are the only JSON white space, and callers pass only text that
        // json::Json::accept has parsed.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

// The text the model is shown for an MCP result: JSON texts in content minified, and a
// structuredContent dropped when the one text item already repeats it.
std::string shown_mcp_text(const json::Json& value) {
    json::Json copy = value;
    if (!copy.is_object()) return json::to_compact(copy);
    auto content = copy.find("content");
    if (content != copy.end() && content->is_array()) {
        for (auto& item : *content) {
            if (!item.is_object()) continue;
            auto type = item.find("type");
            auto text = item.find("text");
            if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
            const auto& raw = text->get_ref<const std::string&>();
            // Only texts that parse as JSON are minified; other text is kept exactly.
            if (json::Json::accept(raw)) *text = minify_json_text(raw);
        }
        if (auto structured = copy.find("structuredContent"); structured != copy.end()) {
            const json::Json* only_text = nullptr;
            std::size_t text_items = 0;
            for (const auto& item : *content) {
                if (item.is_object() && item.contains("type") && item["type"] == "text") {
                    ++text_items;
                    only_text = &item;
                }
            }
            // Compared against the already minified text, so white space in it does not block the
            // match; with zero or several text items, structuredContent is kept.
            if (text_items == 1 && only_text->contains("text") && (*only_text)["text"].is_string() &&
                (*only_text)["text"].get_ref<const std::string&>() == json::to_compact(*structured)) {
                copy.erase("structuredContent");
            }
        }
    }
    return json::to_compact(copy);
}

std::string new_result_id() {
    return random::uuid_v4();
}

void evict_until_fits(ResultStore::Contents& contents, std::size_t incoming) {
    // Stops when the deque is empty even if incoming still does not fit. Example: capacity 64 MiB,
    // used 60 MiB, incoming 10 MiB: oldest entries, pending ones included, are popped until used
    // is at most 54 MiB.
    while (!contents.entries.empty() && contents.used + incoming > contents.capacity) {
        contents.used -= contents.entries.front().text.size();
        contents.entries.pop_front();
    }
}

}  // namespace

// m_exceptions records the unwinding count at creation, so the destructor can tell an exception
// that began while this Access held the lock.
ResultStore::Access::Access(ResultStore* owner, std::unique_lock<std::mutex> lock)
    : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}

ResultStore::Access::~Access() {
    // owns_lock is false in a moved-from Access, so only the final holder can poison the store.
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
}

ResultStore::ResultStore(std::size_t capacity) {
    m_contents.capacity = capacity;
}

ResultStore::Access ResultStore::lock() {
    std::unique_lock lock(m_mutex);
    if (m_poisoned) {
        // A holder failed half way: start over with a new session, keeping whether an account is
        // signed in, so no reference into possibly broken contents survives.
        m_contents.entries.clear();
        m_contents.used = 0;
        ++m_contents.session;
        m_poisoned = false;
    }
    return Access(this, std::move(lock));
}

std::uint64_t ResultStore::session() {
    // The temporary Access is destroyed at the end of this statement, releasing the lock at once.
    return lock()->session;
}

bool ResultStore::is_active() {
    return lock()->active;
}

std::expected<void, ToolError> check_result_session(const ResultStore::Contents& contents, std::uint64_t session) {
    // session starts at 0 with active false, so every check fails before the first reset.
    if (!contents.active || contents.session != session)
        return std::unexpected(ToolError::invalid_input(std::string(kExpiredSession)));
    return {};
}

void reset_result_store(ResultStore& store, bool account_present) {
    auto contents = store.lock();
    // Incrementing makes every session number captured by calls still running fail
    // check_result_session.
    ++contents->session;
    contents->active = account_present;
    contents->entries.clear();
    contents->used = 0;
}

ToolResult retain_tool_result(ResultStore& store, std::uint64_t session, std::string_view connector_id,
                              const json::Json& value) {
    auto contents = store.lock();
    return retain_tool_result_locked(*contents, session, connector_id, value);
}

ToolResult retain_tool_result_locked(ResultStore::Contents& contents, std::uint64_t session,
                                     std::string_view connector_id, const json::Json& value) {
    auto valid = check_result_session(contents, session);
    if (!valid) return std::unexpected(std::move(valid.error()));
    bool is_error = value.is_object() && value.contains("isError") && value["isError"] == true;
    std::string full = json::to_compact(value);
    // Size is measured on the compact JSON; a value at or under kModelTextLimit comes back
    // unchanged, not turned into text.
    if (full.size() <= kModelTextLimit) return value;

    // For MCP connectors the shown text may be shorter than full, but the saved entry is full, so
    // page offsets refer to full.
    std::string shown = connector_id.starts_with("mcp-") ? shown_mcp_text(value) : full;
    if (shown.size() <= kModelTextLimit) return json::Json(std::move(shown));

    std::string saved_line;
    std::string notice;
    // An output larger than the whole capacity is never saved and gets no saved line.
    if (full.size() > contents.capacity) {
        notice = kTooLargeNotice;
    } else {
        evict_until_fits(contents, full.size());
        std::string id = new_result_id();
        contents.used += full.size();
        contents.entries.push_back(SavedResult{id, std::move(full), std::string(connector_id), false});
        saved_line = fill_id(kSavedLine, id);
        notice = fill_id(kRetainedNotice, id);
    }
    if (is_error) notice += kErrorMarker;

    // Example: if the saved line and notice take 400 bytes, tail is (32000 - 400) / 4 = 7900 and
    // head 23700. Flooring the head end and ceiling the tail start keeps both cuts on character
    // boundaries and the answer within kModelTextLimit.
    std::size_t reserve = saved_line.size() + notice.size();
    std::size_t tail = (kModelTextLimit - reserve) / 4;
    std::size_t head = kModelTextLimit - reserve - tail;
    std::string_view view(shown);
    std::size_t head_end = utf8::floor_char_boundary(view, head);
    std::size_t tail_start = utf8::ceil_char_boundary(view, view.size() - tail);
    std::string answer;
    answer.reserve(kModelTextLimit);
    answer.append(view.substr(0, head_end));
    answer.append(notice);
    answer.append(view.substr(tail_start));
    answer.append(saved_line);
    return json::Json(std::move(answer));
}

ToolResult register_pending_file_read(ResultStore::Contents& contents, std::string_view connector_id, json::Json file) {
    std::string id = new_result_id();
    // May drop older entries, other pending ones included; failure remains only when the deque is
    // emptied and capacity is still smaller than the placeholder.
    evict_until_fits(contents, kPendingPlaceholder.size());
    if (contents.used + kPendingPlaceholder.size() > contents.capacity)
        return std::unexpected(ToolError::execution_failed("Tool result cache is full."));
    // The entry's text is the placeholder, so used grows by its size, the same amount
    // complete_pending_file later subtracts.
    contents.entries.push_back(SavedResult{id, std::string(kPendingPlaceholder), std::string(connector_id), true});
    contents.used += kPendingPlaceholder.size();
    file["result_id"] = id;
    return file;
}

ToolResult register_pending_file_read(ResultStore& store, std::string_view connector_id, json::Json file) {
    auto contents = store.lock();
    return register_pending_file_read(*contents, connector_id, std::move(file));
}

bool is_image_content(const json::Json& item) {
    if (!item.is_object()) return false;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) return false;
    if (*type == "image") return true;
    if (*type != "resource") return false;
    auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object() || !resource->contains("blob")) return false;
    auto mime = resource->find("mimeType");
    return mime != resource->end() && mime->is_string() && mime->get_ref<const std::string&>().starts_with("image/");
}

bool is_supported_image_mime(std::string_view mime) {
    return mime == "image/png" || mime == "image/gif" || mime == "image/bmp" || mime == "image/jpeg" ||
           mime == "image/webp";
}

}  // namespace ovra::tools
