#pragma once

#include "core/command.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace ovra::app {

// One question handed from the quick-ask window to the main window.
struct QuickAskRequest {
    std::string nonce;  // 22 characters: 16 random bytes, URL-safe Base64 without padding
    std::string query;  // trimmed, never empty
    runtime::Clock::time_point created_at;
};

// At most one pending request. The clock and the expiry are parameters so tests run on a fake
// clock; the app uses the monotonic clock and 60 s.
class QuickAskState {
public:
    using Now = std::function<runtime::Clock::time_point()>;

    explicit QuickAskState(Now now = &runtime::Clock::now, runtime::Duration expiry = std::chrono::seconds(60))
        : m_now(std::move(now)), m_expiry(expiry) {}

    // Stores a new request for the query (replacing any other); returns its nonce.
    std::string store(std::string query);
    // The query when the nonce matches a request that has not expired (exactly `expiry` old is
    // still valid); a match or an expired request is removed, another nonce leaves it.
    std::optional<std::string> take(std::string_view nonce);
    void clear();
    std::optional<QuickAskRequest> peek() const;

private:
    Now m_now;
    runtime::Duration m_expiry;
    mutable std::mutex m_mutex;
    std::optional<QuickAskRequest> m_request;
};

std::string new_quick_ask_nonce();

// inject_search, take_quick_ask, hide_search.
std::span<const core::CommandRow> quick_ask_command_rows();

}  // namespace ovra::app
