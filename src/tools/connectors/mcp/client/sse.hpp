#pragma once

// Server-Sent Events as the streamable HTTP transport delivers them: bytes arrive in arbitrary
// pieces, events come out whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools::connectors::mcp::client {

struct SseEvent {
    std::string event;  // empty means "message"
    std::string data;   // data lines joined by LF
    std::optional<std::string> id;
};

class SseParser {
public:
    // `cap`: the most one event's data, or one line, may take; past it the parser stops.
    explicit SseParser(std::function<void(SseEvent)> on_event, std::size_t cap = SIZE_MAX)
        : m_on_event(std::move(on_event)), m_cap(cap) {}

    // Any split of the stream, including inside a CRLF pair.
    void feed(std::string_view bytes);
    // The last "id" field seen (kept across events, as the stream's resume point).
    const std::optional<std::string>& last_event_id() const { return m_last_id; }
    // The last valid "retry" field, in milliseconds.
    std::optional<std::uint64_t> retry_ms() const { return m_retry; }
    // An event or a line outgrew the cap; nothing more is parsed.
    bool overflowed() const { return m_overflowed; }

private:
    void line(std::string_view text);
    void dispatch();

    std::function<void(SseEvent)> m_on_event;
    std::size_t m_cap;
    bool m_overflowed = false;
    std::string m_pending;   // an unfinished line
    bool m_skip_lf = false;  // the previous piece ended in CR
    bool m_bom_checked = false;
    std::string m_event;
    std::string m_data;
    bool m_has_data = false;
    std::optional<std::string> m_last_id;
    std::optional<std::uint64_t> m_retry;
};

}  // namespace ovra::tools::connectors::mcp::client
