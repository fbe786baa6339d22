#pragma once

// Messages in and out: reading the send arguments and building the outgoing message, turning
// FETCH replies into summaries and message objects, and the HTML/text conversions of the bodies.

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/connectors/kavrin_mail/imap_client.hpp"
#include "tools/connectors/kavrin_mail/transport.hpp"
#include "tools/error/tool_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::kavrin_mail {

// --- arguments --------------------------------------------------------------------------------

// The string under `key` when the input is an object and the value is a non-empty string.
std::optional<std::string> optional_string_arg(const json::Json& input, std::string_view key);
// InvalidInput "{key} is required" when not given.
std::expected<std::string, ToolError> required_string_arg(const json::Json& input, std::string_view key);

// --- outgoing ---------------------------------------------------------------------------------

struct Mailbox {
    std::optional<std::string> name;
    std::string address;

    bool operator==(const Mailbox&) const = default;
};

// An address alone or "Name <address>". Errors: "Missing domain or user", "Unbalanced angle
// bracket", "Invalid email user", "Invalid email domain", "Invalid input" (control characters,
// line breaks included, are never accepted).
Result<Mailbox> parse_mailbox(std::string_view text);

std::expected<std::vector<Mailbox>, ToolError> parse_recipient_list(const json::Json& input, std::string_view key,
                                                                    bool required);

inline constexpr std::size_t kMaxTextBodyChars = 100000;
inline constexpr std::size_t kMaxHtmlBodyChars = 250000;

// From the bridge username, To, Cc, Subject, Date, MIME-Version and the body (plain, or
// multipart/alternative with the HTML); Bcc only in the envelope. Errors are InvalidInput.
std::expected<OutgoingEmail, ToolError> build_outgoing_email(std::string_view username, const json::Json& input);

// --- incoming ---------------------------------------------------------------------------------

enum class BodyFormat : std::uint8_t { Text, Html, Both };

inline constexpr std::size_t kMaxFetchBytes = 1048576;

// One summary with what it sorts by: INTERNALDATE in seconds (the smallest value without one)
// and the UID.
struct MessageSummary {
    std::int64_t sort_key = INT64_MIN;
    std::optional<std::uint32_t> uid;
    json::Json summary;
};

// Nothing when the reply has no header section or the header cannot be read.
std::optional<MessageSummary> message_summary_json(const imap::Response& fetch);
// Newest first; equal dates by UID, higher first (no UID last); otherwise reply order.
void sort_messages_newest_first(std::vector<MessageSummary>& summaries);
// Nothing when the reply carries no message data or the message cannot be parsed.
std::optional<json::Json> message_body_json(const imap::Response& fetch, BodyFormat format);
// The BODY[] data of a reply, when present.
std::optional<std::string> fetched_body(const imap::Response& fetch);

// \Seen → "Seen" …, \* → "MayCreate", anything else Custom("…").
std::vector<std::string> flag_texts(const imap::Value& flags);

// "17-Jul-1996 02:44:25 -0700" as RFC 3339 with a numeric offset, and its instant in seconds.
struct InternalDate {
    std::int64_t epoch_seconds = 0;
    std::string rfc3339;
};
std::optional<InternalDate> parse_internal_date(std::string_view text);

// --- conversions ------------------------------------------------------------------------------

std::string html_to_text(std::string_view html);
std::string text_to_html(std::string_view text);

}  // namespace ovra::tools::connectors::kavrin_mail
