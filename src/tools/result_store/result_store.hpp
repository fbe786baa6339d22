#pragma once

// Saved tool results of the signed-in account's session: large outputs are cut for the model
// and kept whole here, to be read back page by page; pending file reads wait here for the
// page's converted result.

#include "common/json.hpp"
#include "tools/error/tool_error.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace ovra::tools {

struct SavedResult {
    std::string result_id;  // a v4 UUID
    std::string text;       // the whole result as compact JSON, or the pending placeholder
    std::string connector_id;
    bool pending = false;  // a file read waiting for the page's conversion
};

inline constexpr std::size_t kResultStoreCapacity = 64u * 1024u * 1024u;
inline constexpr std::size_t kModelTextLimit = 32000;  // bytes of tool output handed to the model
inline constexpr std::size_t kPageLimit = 16000;       // bytes of one saved-result page
inline constexpr std::string_view kPendingPlaceholder = "[File conversion pending]";

class ResultStore {
public:
    struct Contents {
        std::deque<SavedResult> entries;  // oldest first
        std::uint64_t session = 0;        // 0 until the first account session opens
        std::size_t used = 0;             // bytes of the texts of all entries
        bool active = false;              // an account is signed in
        std::size_t capacity = kResultStoreCapacity;
    };

    // Holds the store's mutex. A holder that leaves by an exception makes the next locker start
    // a fresh session (entries dropped), since the contents may be half changed.
    class Access {
    public:
        Access(Access&&) noexcept = default;
        ~Access();
        Contents& operator*() const { return m_owner->m_contents; }
        Contents* operator->() const { return &m_owner->m_contents; }

    private:
        friend class ResultStore;
        Access(ResultStore* owner, std::unique_lock<std::mutex> lock);
        ResultStore* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    explicit ResultStore(std::size_t capacity = kResultStoreCapacity);
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    Access lock();
    // The current session number (read under the lock and released at once).
    std::uint64_t session();
    bool is_active();

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    Contents m_contents;
};

// Fails with InvalidInput "Tool result belongs to an expired account session. …" when
// `session` is not the current one or no account is signed in.
std::expected<void, ToolError> check_result_session(const ResultStore::Contents& contents, std::uint64_t session);

// Starts a new session: entries dropped, used 0, session + 1, active = account_present.
void reset_result_store(ResultStore& store, bool account_present);

// A value whose compact JSON fits kModelTextLimit comes back unchanged; a larger one is saved
// whole (when it fits the capacity) and answered as a JSON string of head, notice, tail and the
// saved line.
ToolResult retain_tool_result(ResultStore& store, std::uint64_t session, std::string_view connector_id,
                              const json::Json& value);
// The same with the store already locked by the caller.
ToolResult retain_tool_result_locked(ResultStore::Contents& contents, std::uint64_t session,
                                     std::string_view connector_id, const json::Json& value);

// Adds a pending placeholder entry and answers the file object with its "result_id".
ToolResult register_pending_file_read(ResultStore::Contents& contents, std::string_view connector_id, json::Json file);
ToolResult register_pending_file_read(ResultStore& store, std::string_view connector_id, json::Json file);

// An "image" item, or a "resource" item whose resource has a "blob" and an image mimeType.
bool is_image_content(const json::Json& item);
// image/png, image/gif, image/bmp, image/jpeg, image/webp.
bool is_supported_image_mime(std::string_view mime);

}  // namespace ovra::tools
