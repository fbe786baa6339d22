#pragma once

// Server-Sent Events: bytes arrive in arbitrary pieces, events come out whole. A peer that never
// ends an event must not grow our memory without end, so an event has a size cap.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::http {

// What a callback fed by a transfer wants next. `done`: the caller has what it came for and
// gets the response at once, while the rest of the answer is let run out (see send_events).
enum class Flow { go_on, stop, done };

// The longest "id" field kept as the stream's resume point. Each later event carries the resume
// point and a reconnect sends it back, so it must stay a short token; a longer one is ignored, as
// one holding a NUL is, and the resume point stays as it was.
inline constexpr std::size_t kLongestEventId = 1024;

struct SseEvent {
    std::string event;  // empty means "message"
    std::string data;   // data lines joined by LF
    std::optional<std::string> id;
};

class SseParser {
public:
    enum class Fed { ok, stopped, too_large };

    // `event_cap` bounds the bytes of one event (its fields and the unfinished line); zero means
    // no cap.
    explicit SseParser(std::function<Flow(SseEvent)> on_event, std::size_t event_cap = 0)
        : m_on_event(std::move(on_event)), m_event_cap(event_cap) {}

    // Any split of the stream, including inside a CRLF pair. After `stopped` or `too_large` the
    // parser takes nothing more.
    Fed feed(std::string_view bytes);
    // The last "id" field seen (kept across events, as the stream's resume point).
    const std::optional<std::string>& last_event_id() const { return m_last_id; }
    // The last valid "retry" field, in milliseconds.
    std::optional<std::uint64_t> retry_ms() const { return m_retry; }

private:
    void line(std::string_view text);
    void dispatch();
    bool over_cap() const;
    static bool is_long_id(std::string_view text);

    std::function<Flow(SseEvent)> m_on_event;
    std::size_t m_event_cap = 0;
    Fed m_state = Fed::ok;
    std::string m_pending;   // an unfinished line
    // The unfinished line is an id too long to keep: its bytes are counted, not held.
    bool m_skipping = false;
    std::size_t m_skipped = 0;
    bool m_skip_lf = false;  // the previous piece ended in CR
    bool m_bom_checked = false;
    std::string m_event;
    std::string m_data;
    bool m_has_data = false;
    std::optional<std::string> m_last_id;
    std::optional<std::uint64_t> m_retry;
};

}  // namespace ovra::http
