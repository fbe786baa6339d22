/*
 * Turns a byte stream cut at any point into whole events. feed() strips a leading UTF-8 byte order
 * mark and splits lines on LF, CR or CRLF, even across pieces. It holds an unfinished line in
 * m_pending, or only counts it when it is an over-long id. line() applies each field to the event
 * being built, and a blank line makes dispatch() hand it to the callback. A stopped or too-large
 * state is sticky and ends all further feeding.
 */
#include "http/sse.hpp"

#include <charconv>

namespace ovra::http {

SseParser::Fed SseParser::feed(std::string_view bytes) {
    if (m_state != Fed::ok) return m_state;
    // Bytes gather until three have arrived or they stop matching the mark: a piece "\xEF" waits,
    // and a following "\xBB\xBFdata: x" completes and strips it.
    if (!m_bom_checked) {
        m_pending.append(bytes);
        if (m_pending.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(m_pending)) return m_state;
        m_bom_checked = true;
        std::string first = std::move(m_pending);
        m_pending.clear();
        std::string_view rest(first);
        if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
        // Runs once more with m_bom_checked set, so this recursion goes only one level.
        return feed(rest);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size() && m_state == Fed::ok; ++i) {
        char c = bytes[i];
        // A CR that ended the previous piece already closed its line, so this LF must not count as
        // a blank line, which would dispatch.
        if (c == '\n' && m_skip_lf) {
            m_skip_lf = false;
            start = i + 1;
            continue;
        }
        m_skip_lf = false;
        if (c != '\n' && c != '\r') continue;
        if (m_skipping) {
            // The end of an id too long to keep, which line() would ignore.
            m_skipping = false;
            m_skipped = 0;
        } else if (m_pending.empty()) {
            // The whole line lies in this piece, so it is parsed in place without copying.
            line(bytes.substr(start, i - start));
        } else {
            m_pending.append(bytes.substr(start, i - start));
            std::string whole = std::move(m_pending);
            m_pending.clear();
            line(whole);
        }
        m_skip_lf = c == '\r';
        start = i + 1;
    }
    if (m_state != Fed::ok) return m_state;
    std::string_view rest = bytes.substr(start);
    if (m_skipping) {
        m_skipped += rest.size();
    } else {
        m_pending.append(rest);
        // An id that will be ignored is not held while it arrives: a server may send one as long
        // as an event may be.
        if (is_long_id(m_pending)) {
            m_skipping = true;
            m_skipped = m_pending.size();
            m_pending.clear();
        }
    }
    // The unfinished line grows here without line() running, so the cap is checked again.
    if (over_cap()) m_state = Fed::too_large;
    return m_state;
}

bool SseParser::is_long_id(std::string_view text) {
    if (!text.starts_with("id:")) return false;
    text.remove_prefix(3);
    if (text.starts_with(' ')) text.remove_prefix(1);
    return text.size() > kLongestEventId;
}

// An id line too long to keep still counts until it ends, as every unfinished line does.
bool SseParser::over_cap() const {
    // With a cap of 10, event "ab", data "cd" and 7 pending bytes make 11, which is too large.
    return m_event_cap != 0 && m_event.size() + m_data.size() + m_pending.size() + m_skipped > m_event_cap;
}

void SseParser::line(std::string_view text) {
    if (text.empty()) {
        dispatch();
        return;
    }
    if (text.front() == ':') return;  // a comment, used as keep-alive
    std::string_view field = text;
    std::string_view value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") {
        m_event = value;
    } else if (field == "data") {
        // "data: a" then "data: b" yields "a\nb".
        if (m_has_data) m_data.push_back('\n');
        m_data.append(value);
        m_has_data = true;
    } else if (field == "id") {
        if (value.size() <= kLongestEventId && value.find('\0') == std::string_view::npos)
            m_last_id = std::string(value);
    } else if (field == "retry") {
        std::uint64_t ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // Only a value made entirely of digits counts: "10s", "" and an overflowing number leave
        // m_retry unchanged.
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) m_retry = ms;
    }
    if (over_cap()) m_state = Fed::too_large;
}

void SseParser::dispatch() {
    // An event with no data lines is dropped, along with its event name.
    if (!m_has_data) {
        m_event.clear();
        return;
    }
    SseEvent event{std::move(m_event), std::move(m_data), m_last_id};
    m_event.clear();
    m_data.clear();
    m_has_data = false;
    // Only Flow::stop halts the parser; any other answer keeps it reading.
    if (m_on_event(std::move(event)) == Flow::stop) m_state = Fed::stopped;
}

}  // namespace ovra::http
