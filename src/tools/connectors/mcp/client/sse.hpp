#pragma once

// The event-stream parser now lives with the HTTP client; this keeps the transport's old
// spelling until it moves onto that client.

#include "http/sse.hpp"

#include <functional>
#include <string_view>

namespace ovra::tools::connectors::mcp::client {

using SseEvent = http::SseEvent;

class SseParser {
public:
    explicit SseParser(std::function<void(SseEvent)> on_event)
        : m_parser([on_event = std::move(on_event)](SseEvent event) {
              on_event(std::move(event));
              return http::Flow::go_on;
          }) {}

    void feed(std::string_view bytes) { m_parser.feed(bytes); }
    const std::optional<std::string>& last_event_id() const { return m_parser.last_event_id(); }
    std::optional<std::uint64_t> retry_ms() const { return m_parser.retry_ms(); }

private:
    http::SseParser m_parser;
};

}  // namespace ovra::tools::connectors::mcp::client
