#pragma once

// Typed failures of the tool system. The message goes to the page and the model, the short
// label to the log and to stored connect outcomes.

#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools {

// The error of one tool call.
struct ToolError {
    enum class Kind : std::uint8_t {
        UnknownConnector,   // "unknown connector: {text}"
        UnknownTool,        // "unknown tool: {text}"
        AccessDenied,       // "access denied: {text}"
        InvalidInput,       // "invalid input: {text}"
        NotAuthenticated,   // "connector not authenticated"
        ConnectorDisabled,  // "connector disabled"
        NotReady,           // "connector is not ready: {text}"
        Retired,            // "connector is no longer registered"
        ToolDisabled,       // "tool disabled"
        NotApproved,        // "tool call not approved"
        Unreachable,        // "could not reach {text}"
        ExecutionFailed,    // "execution failed: {text}"
    };

    Kind kind = Kind::ExecutionFailed;
    std::string text;  // empty for the kinds that carry none

    static ToolError unknown_connector(std::string id) { return {Kind::UnknownConnector, std::move(id)}; }
    static ToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
    static ToolError access_denied(std::string why) { return {Kind::AccessDenied, std::move(why)}; }
    static ToolError invalid_input(std::string why) { return {Kind::InvalidInput, std::move(why)}; }
    static ToolError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
    static ToolError connector_disabled() { return {Kind::ConnectorDisabled, {}}; }
    static ToolError not_ready(std::string reason) { return {Kind::NotReady, std::move(reason)}; }
    static ToolError retired() { return {Kind::Retired, {}}; }
    static ToolError tool_disabled() { return {Kind::ToolDisabled, {}}; }
    static ToolError not_approved() { return {Kind::NotApproved, {}}; }
    static ToolError unreachable(std::string what) { return {Kind::Unreachable, std::move(what)}; }
    static ToolError execution_failed(std::string why) { return {Kind::ExecutionFailed, std::move(why)}; }

    bool carries_text() const;
    bool operator==(const ToolError&) const = default;
};

// The message ("unknown connector: x") and the label ("unknown connector").
std::string write_tool_error(const ToolError& error);
std::string_view tool_error_label(const ToolError& error);
// Bytes of the message before the carried text ("unknown connector: " is 19); 0 for kinds
// without text. This is the reserve truncate_tool_error needs.
std::size_t tool_error_prefix_bytes(ToolError::Kind kind);

// What a tool call ends with: the tool's JSON output or its error.
using ToolResult = std::expected<json::Json, ToolError>;

// The failure of obtaining or refreshing credentials.
struct AuthFailure {
    enum class Kind : std::uint8_t {
        NotConfigured,  // "credentials not configured" / "requires setup"
        RefreshFailed,  // "token expired and refresh failed: {text}"
        Cancelled,      // "authentication cancelled"
        Failed,         // "authentication failed: {text}"
    };
    Kind kind = Kind::Failed;
    std::string text;

    static AuthFailure not_configured() { return {Kind::NotConfigured, {}}; }
    static AuthFailure refresh_failed(std::string why) { return {Kind::RefreshFailed, std::move(why)}; }
    static AuthFailure cancelled() { return {Kind::Cancelled, {}}; }
    static AuthFailure failed(std::string why) { return {Kind::Failed, std::move(why)}; }

    bool operator==(const AuthFailure&) const = default;
};

std::string write_auth_failure(const AuthFailure& failure);
std::string_view auth_failure_label(const AuthFailure& failure);

// The error of connecting, forgetting or cancelling a connector.
struct ConnectionError {
    enum class Kind : std::uint8_t {
        UnknownConnector,  // "unknown connector: {text}"
        NothingToConnect,  // "{text} has no credentials to obtain and no session to open"
        NothingToForget,   // "{text} has no credentials to forget"
        Auth,              // the AuthFailure's message and label
        Tool,              // the ToolError's message and label
        Failed,            // "{text}"
    };
    Kind kind = Kind::Failed;
    std::string text;                 // the id or text of the kinds that carry one
    std::optional<AuthFailure> auth;  // set for Auth
    std::optional<ToolError> tool;    // set for Tool

    static ConnectionError unknown_connector(std::string id) { return {Kind::UnknownConnector, std::move(id), {}, {}}; }
    static ConnectionError nothing_to_connect(std::string id) {
        return {Kind::NothingToConnect, std::move(id), {}, {}};
    }
    static ConnectionError nothing_to_forget(std::string id) { return {Kind::NothingToForget, std::move(id), {}, {}}; }
    static ConnectionError from_auth(AuthFailure failure) { return {Kind::Auth, {}, std::move(failure), {}}; }
    static ConnectionError from_tool(ToolError error) { return {Kind::Tool, {}, {}, std::move(error)}; }
    static ConnectionError failed(std::string text) { return {Kind::Failed, std::move(text), {}, {}}; }

    bool operator==(const ConnectionError&) const = default;
};

std::string write_connection_error(const ConnectionError& error);
std::string_view connection_error_label(const ConnectionError& error);

// Drops tag characters and variation selectors (U+FE0E/U+FE0F only where nothing precedes them
// or another selector does). Zero-width and bidirectional controls stay.
std::string strip_invisible_tags(std::string_view text);

// Cleans an outside error text and bounds it so that a message prefix of `reserve` bytes plus
// the text stays within 32000 bytes; a longer text keeps its head and tail around a marker.
inline constexpr std::size_t kToolErrorLimit = 32000;
inline constexpr std::string_view kToolErrorTruncatedMarker =
    "\n[Tool error truncated; middle omitted. Do not repeat a write operation to recover its output.]\n";
std::string truncate_tool_error(std::string_view text, std::size_t reserve);

// The same applied to a whole error: the carried text of a kind with a message prefix is
// truncated with that prefix as reserve; other kinds come back unchanged.
ToolError clean_tool_error(ToolError error);

}  // namespace ovra::tools
