/*
 * Turns typed tool, auth and connection errors into a user-facing message and a short label, and
 * bounds outside error text. One prefix table per tool kind drives the message, whether a kind
 * carries text and how many bytes its prefix takes. truncate_tool_error uses that prefix length as
 * its reserve so prefix plus text stays under the limit. Before bounding, tag characters and
 * orphaned variation selectors are stripped from the text.
 */
#include "tools/error/tool_error.hpp"

#include "common/utf8.hpp"
#include "tools/sanitize/hidden_chars.hpp"

#include <utility>

namespace ovra::tools {
namespace {

using TK = ToolError::Kind;

// The Unicode tag block, U+E0000 to U+E007F.
bool is_tag_char(char32_t cp) {
    return cp >= 0xE0000 && cp <= 0xE007F;
}

// A non-empty prefix is what marks a kind as carrying text: carries_text and
// tool_error_prefix_bytes both read this switch, so giving a kind a prefix here changes both.
std::string_view tool_prefix(TK kind) {
    switch (kind) {
        case TK::UnknownConnector:
            return "unknown connector: ";
        case TK::UnknownTool:
            return "unknown tool: ";
        case TK::AccessDenied:
            return "access denied: ";
        case TK::InvalidInput:
            return "invalid input: ";
        case TK::NotReady:
            return "connector is not ready: ";
        case TK::Unreachable:
            // No colon: the text is what could not be reached, read as "could not reach {text}".
            return "could not reach ";
        case TK::ExecutionFailed:
            return "execution failed: ";
        // The five text-less kinds land here with an empty prefix.
        default:
            return {};
    }
}

}  // namespace

bool ToolError::carries_text() const {
    return !tool_prefix(kind).empty();
}

std::size_t tool_error_prefix_bytes(ToolError::Kind kind) {
    return tool_prefix(kind).size();
}

// For text-less kinds any text that was set is ignored.
std::string write_tool_error(const ToolError& error) {
    switch (error.kind) {
        case TK::NotAuthenticated:
            return "connector not authenticated";
        case TK::ConnectorDisabled:
            return "connector disabled";
        case TK::Retired:
            return "connector is no longer registered";
        case TK::ToolDisabled:
            return "tool disabled";
        case TK::NotApproved:
            return "tool call not approved";
        default:
            // Example: unknown_tool("search") gives "unknown tool: search".
            return std::string(tool_prefix(error.kind)) + error.text;
    }
}

std::string_view tool_error_label(const ToolError& error) {
    switch (error.kind) {
        case TK::UnknownConnector:
            return "unknown connector";
        case TK::UnknownTool:
            return "unknown tool";
        case TK::AccessDenied:
            return "access denied";
        case TK::InvalidInput:
            return "invalid input";
        case TK::NotAuthenticated:
            return "not authenticated";
        case TK::ConnectorDisabled:
            return "connector disabled";
        case TK::NotReady:
            return "not ready";
        case TK::Retired:
            return "retired";
        case TK::ToolDisabled:
            return "tool disabled";
        case TK::NotApproved:
            return "not approved";
        case TK::Unreachable:
            return "unreachable";
        case TK::ExecutionFailed:
            return "execution failed";
    }
    // Reached only for a Kind value outside the listed enumerators.
    return "execution failed";
}

// Only RefreshFailed and Failed show their text; the other two use a fixed message.
std::string write_auth_failure(const AuthFailure& failure) {
    switch (failure.kind) {
        case AuthFailure::Kind::NotConfigured:
            return "credentials not configured";
        case AuthFailure::Kind::RefreshFailed:
            return "token expired and refresh failed: " + failure.text;
        case AuthFailure::Kind::Cancelled:
            return "authentication cancelled";
        case AuthFailure::Kind::Failed:
            return "authentication failed: " + failure.text;
    }
    return "authentication failed: " + failure.text;
}

std::string_view auth_failure_label(const AuthFailure& failure) {
    switch (failure.kind) {
        case AuthFailure::Kind::NotConfigured:
            return "requires setup";
        case AuthFailure::Kind::RefreshFailed:
            return "token refresh failed";
        case AuthFailure::Kind::Cancelled:
            return "cancelled";
        case AuthFailure::Kind::Failed:
            return "authentication failed";
    }
    return "authentication failed";
}

std::string write_connection_error(const ConnectionError& error) {
    using K = ConnectionError::Kind;
    switch (error.kind) {
        case K::UnknownConnector:
            return "unknown connector: " + error.text;
        case K::NothingToConnect:
            return error.text + " has no credentials to obtain and no session to open";
        case K::NothingToForget:
            return error.text + " has no credentials to forget";
        case K::Auth:
            // A missing AuthFailure is rebuilt from the text, so Auth with text "x" and no payload
            // gives "authentication failed: x".
            return write_auth_failure(error.auth.value_or(AuthFailure::failed(error.text)));
        case K::Tool:
            // Likewise a missing ToolError becomes execution_failed(text), e.g. "execution failed:
            // x".
            return write_tool_error(error.tool.value_or(ToolError::execution_failed(error.text)));
        case K::Failed:
            return error.text;
    }
    return error.text;
}

std::string_view connection_error_label(const ConnectionError& error) {
    using K = ConnectionError::Kind;
    switch (error.kind) {
        case K::UnknownConnector:
            return "unknown connector";
        case K::NothingToConnect:
            return "nothing to connect";
        case K::NothingToForget:
            return "nothing to forget";
        case K::Auth:
            // Labels fall back to the same kinds the message uses when the payload is missing.
            return error.auth ? auth_failure_label(*error.auth) : "authentication failed";
        case K::Tool:
            return error.tool ? tool_error_label(*error.tool) : "execution failed";
        case K::Failed:
            return "failed";
    }
    return "failed";
}

std::string strip_invisible_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::optional<char32_t> previous;
    sanitize::for_each_code_point(text, [&](const sanitize::CodePoint& c) {
        char32_t cp = c.value;
        bool drop = false;
        // Example: after 'A', U+FE0F is kept; at the start it is dropped; after 'A' then U+FE0F, a
        // second U+FE0F is dropped because its predecessor is a selector.
        if (cp == 0xFE0E || cp == 0xFE0F) {
            drop = !previous || sanitize::is_variation_selector(*previous);
        } else if (sanitize::is_hidden_char(cp)) {
            // Other hidden characters, zero-width and bidirectional ones included, pass unless
            // they are tags or variation selectors.
            drop = is_tag_char(cp) || sanitize::is_variation_selector(cp);
        }
        if (!drop) out.append(c.bytes);
        // The previous code point is remembered even when it was dropped, so a selector that
        // followed a dropped selector is still orphaned.
        previous = cp;
    });
    return out;
}

// The text is cleaned first, so the length checks apply to what is actually returned.
std::string truncate_tool_error(std::string_view text, std::size_t reserve) {
    std::string clean = strip_invisible_tags(text);
    // When the prefix alone reaches the limit nothing fits, and any non-empty text is truncated.
    std::size_t allowed = reserve >= kToolErrorLimit ? 0 : kToolErrorLimit - reserve;
    if (clean.size() <= allowed) return clean;
    // The marker's bytes come off the limit before the split so the result stays within 32000
    // minus reserve.
    std::size_t room = kToolErrorLimit - kToolErrorTruncatedMarker.size();
    std::size_t budget = reserve >= room ? 0 : room - reserve;
    // A quarter of the budget, rounded down, goes to the tail and the rest to the head; a budget
    // of 1000 gives head 750 and tail 250.
    std::size_t tail = budget / 4;
    std::size_t head = budget - tail;
    // clean is longer than budget here, so both cuts fall inside it.
    std::string_view view(clean);
    // Rounding the head cut down and the tail start up only shrinks the two pieces, so no UTF-8
    // sequence is split and the budget holds.
    std::size_t head_end = utf8::floor_char_boundary(view, head);
    std::size_t tail_start = utf8::ceil_char_boundary(view, view.size() - tail);
    std::string out;
    out.reserve(head_end + kToolErrorTruncatedMarker.size() + (view.size() - tail_start));
    out.append(view.substr(0, head_end));
    out.append(kToolErrorTruncatedMarker);
    out.append(view.substr(tail_start));
    return out;
}

// Only kinds with a message prefix are bounded; for example an unknown tool's text gets a reserve
// of 14 bytes.
ToolError clean_tool_error(ToolError error) {
    if (!error.carries_text()) return error;
    error.text = truncate_tool_error(error.text, tool_error_prefix_bytes(error.kind));
    return error;
}

}  // namespace ovra::tools
