#pragma once

// A small IMAP4rev1 client: it frames responses (literals included), sends tagged commands and
// collects their replies. It knows nothing of the bridge; the transport decides the order of
// steps and their time limits.
//
// Failure texts, used as the cause inside the callers' templates: "connection lost",
// "io: {system text}", "no response: {code and info}", "bad response: {code and info}",
// "parse: {detail}", "validate: {reason}".

#include "common/error.hpp"
#include "runtime/net_stream.hpp"
#include "runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::kavrin_mail::imap {

// One value inside a response: an atom (BODY[HEADER] and \Seen are atoms), a string (quoted or
// literal, already unescaped), NIL or a parenthesised list.
struct Value {
    enum class Kind : std::uint8_t { Atom, String, Nil, List };
    Kind kind = Kind::Nil;
    std::string text;
    std::vector<Value> items;

    bool is_atom(std::string_view upper) const;  // an atom equal to `upper`, ignoring ASCII case
    bool is_text() const { return kind == Kind::Atom || kind == Kind::String; }
};

struct Response {
    enum class Kind : std::uint8_t { Tagged, Untagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;                      // tagged only
    std::optional<std::uint32_t> number;  // "* 12 FETCH": 12
    std::string name;                     // upper-cased: "OK", "NO", "BAD", "BYE", "PREAUTH", "LIST", "FETCH"...
    std::string code;                     // status responses: the text inside [...], when present
    std::string text;                     // status responses: the human-readable rest of the line
    std::vector<Value> values;            // data responses other than SEARCH: the values after the name
    // SEARCH: its numbers, in the order sent. A mailbox of millions of messages answers with one
    // number each, and four bytes a number is what lets such an answer fit its command's cap.
    std::vector<std::uint32_t> numbers;

    bool is_status() const;
};

// Bounds that keep a misbehaving server from growing memory without end.
inline constexpr std::size_t kMaxLiteralBytes = 64 * 1024 * 1024;
// All that one command's reply may bring: the memory its responses hold once parsed, and the
// raw text of the one being read. A single line may take all of it (a SEARCH of a large
// mailbox is one line).
inline constexpr std::size_t kMaxReplyBytes = 256 * 1024 * 1024;

// Parses one framed response (lines and literals as they came off the wire, without the final
// CRLF). Stops with "parse: the parsed response is larger than {budget} bytes" once what it
// builds would hold more than `budget` bytes. Exposed for tests.
Result<Response> parse_response(std::string_view raw, std::size_t budget = SIZE_MAX);

// A quoted string: backslashes and double quotes escaped. Refuses CR, LF and NUL with
// "validate: {what} cannot contain line breaks".
Result<std::string> quote(std::string_view value, std::string_view what);

class Client {
public:
    // `reply_cap`: what one command's reply may bring in all (kMaxReplyBytes).
    explicit Client(std::unique_ptr<runtime::NetStream> stream, std::size_t reply_cap = kMaxReplyBytes);

    // The next response; nothing when the connection ended cleanly before any byte of one.
    runtime::Task<Result<std::optional<Response>>> read_response();

    // Sends "{tag} {command}\r\n" and gives the tag.
    runtime::Task<Result<std::string>> send(std::string command);
    // Reads until the tagged reply of `tag`; gives the untagged responses in order. A NO or
    // BAD reply is an error; so is the connection ending first ("connection lost"), and so is
    // a reply that brings more than the cap ("parse: the reply to one command is larger than
    // {cap} bytes").
    runtime::Task<Result<std::vector<Response>>> collect(std::string tag);
    // send + collect.
    runtime::Task<Result<std::vector<Response>>> run(std::string command);

    // LOGIN with both values as quoted strings; a value with a line break is refused before
    // anything is sent.
    runtime::Task<Result<void>> login(std::string user, std::string password);

    // Hands the connection back (for STARTTLS). Unread bytes would be lost, so the caller does
    // this only right after a tagged reply.
    std::unique_ptr<runtime::NetStream> take_stream();

private:
    // One framed response; fails once it would hold more than `budget` bytes.
    runtime::Task<Result<std::optional<std::string>>> read_raw(std::size_t budget);
    runtime::Task<Result<std::size_t>> fill();

    std::unique_ptr<runtime::NetStream> m_stream;
    std::string m_buffer;
    std::uint64_t m_next_tag = 1;
    std::size_t m_reply_cap;
};

}  // namespace ovra::tools::connectors::kavrin_mail::imap
