/*
 * Speaks the client side of IMAP over a network stream: `send` writes a tagged command, `read_raw`
 * assembles one response from buffered lines plus any `{N}` literal bytes, `Parser` turns that
 * text into a `Response`, and `collect` gathers untagged responses until the tagged status for its
 * tag arrives. `m_buffer` is shared by every read and holds bytes received past the current
 * response, so reads must not overlap. One reply cap bounds both the raw text and the memory of
 * what is parsed from it, tracked as a shrinking remainder across a command's responses. `run` is
 * `send` followed by `collect`, and `login` quotes its credentials and goes through `run`.
 */
#include "tools/connectors/kavrin_mail/imap_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace ovra::tools::connectors::kavrin_mail::imap {
namespace {

// The cast to unsigned char keeps `std::toupper` defined for bytes above 127; only ASCII letters
// change.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// PREAUTH is accepted here for untagged lines, while tagged replies are held to OK, NO and BAD by
// `parse_counted`.
bool is_status_name(std::string_view name) {
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

// Only these response names have their payload parsed into values; other untagged names keep the
// rest of the line as text.
bool has_value_list(std::string_view name) {
    return name == "LIST" || name == "LSUB" || name == "FLAGS" || name == "FETCH";
}

// What a string owns beyond its own object: nothing while it fits the small-string buffer.
std::size_t heap_bytes(const std::string& s) {
    // A default-constructed string's capacity stands for the small-buffer size; above it the heap
    // block is counted as capacity plus one for the terminating null, e.g. capacity 100 counts 101
    // bytes.
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// Counts the text, the item vector's full capacity in `Value` slots, and recursively what each
// item owns.
std::size_t heap_bytes(const Value& v) {
    std::size_t total = heap_bytes(v.text) + v.items.capacity() * sizeof(Value);
    for (const auto& item : v.items) total += heap_bytes(item);
    return total;
}

// Sums the four strings, the spare capacity of both vectors, and every value's nested heap use.
std::size_t heap_bytes(const Response& r) {
    std::size_t total = heap_bytes(r.tag) + heap_bytes(r.name) + heap_bytes(r.code) + heap_bytes(r.text) +
                        r.values.capacity() * sizeof(Value) + r.numbers.capacity() * sizeof(std::uint32_t);
    for (const auto& v : r.values) total += heap_bytes(v);
    return total;
}

// Reads values out of one framed response. Literals appear as "{N}\r\n" followed by N bytes,
// exactly as they came off the wire. Every value is charged against the budget as it is made:
// a two-byte atom on the wire becomes a value of some sixty bytes, so a line well inside the
// reply cap could otherwise parse into many times the cap.
class Parser {
public:
    // `too_large`: the failure once what it builds would hold more than `budget` bytes.
    Parser(std::string_view raw, std::size_t budget, Error too_large)
        : m_s(raw), m_budget(budget), m_too_large(std::move(too_large)) {}

    bool at_end() const { return m_pos >= m_s.size(); }
    // Callers check `at_end` first; `value` does so before it reaches `quoted`, `literal` or
    // `atom`.
    char peek() const { return m_s[m_pos]; }
    void skip_spaces() {
        while (!at_end() && m_s[m_pos] == ' ') ++m_pos;
    }
    // Up to the next blank (or the end of the first line).
    std::string_view word() {
        // May return an empty view when the cursor already stands on a blank or line break.
        std::size_t start = m_pos;
        while (!at_end() && m_s[m_pos] != ' ' && m_s[m_pos] != '\r' && m_s[m_pos] != '\n') ++m_pos;
        return m_s.substr(start, m_pos - start);
    }
    // The rest of the current line.
    std::string_view rest_of_line() {
        std::size_t start = m_pos;
        while (!at_end() && m_s[m_pos] != '\r' && m_s[m_pos] != '\n') ++m_pos;
        return m_s.substr(start, m_pos - start);
    }
    // "[...]" with nested brackets; the cursor stands on the '['.
    std::string bracketed() {
        // Depth counts the opening '[' itself, so the result excludes the outer brackets:
        // "[UIDNEXT 5] ok" yields "UIDNEXT 5" with the cursor after ']'. Without a closing bracket
        // the rest of the raw text, line breaks included, is returned.
        std::size_t depth = 0;
        std::size_t start = m_pos + 1;
        while (!at_end()) {
            char c = m_s[m_pos++];
            if (c == '[') ++depth;
            if (c == ']' && --depth == 0) return std::string(m_s.substr(start, m_pos - 1 - start));
        }
        return std::string(m_s.substr(start));
    }

    Result<Value> value(int depth = 0) {
        // Caps recursion so a reply of many '(' cannot exhaust the stack; 64 levels pass, the 65th
        // fails.
        if (depth > 64) return fail("parse: lists nested too deeply");
        skip_spaces();
        if (at_end()) return fail("parse: a value is missing");
        char c = peek();
        if (c == '(') {
            ++m_pos;
            Value list;
            list.kind = Value::Kind::List;
            for (;;) {
                skip_spaces();
                if (at_end()) return fail("parse: unterminated list");
                if (peek() == ')') {
                    ++m_pos;
                    return list;
                }
                OVRA_TRY(auto item, value(depth + 1));
                // The slot the item takes in the list is charged on top of whatever the item's own
                // strings charged.
                if (!charge(sizeof(Value))) return too_large();
                list.items.push_back(std::move(item));
            }
        }
        if (c == '"') return quoted();
        if (c == '{') return literal();
        return atom();
    }

    // Stops at the first line break outside a literal; `literal` consumes the "\r\n" that precedes
    // its data, so that one never ends the list.
    Result<std::vector<Value>> values() {
        std::vector<Value> out;
        for (;;) {
            skip_spaces();
            if (at_end() || peek() == '\r' || peek() == '\n') return out;
            OVRA_TRY(auto v, value());
            if (!charge(sizeof(Value))) return too_large();
            out.push_back(std::move(v));
        }
    }

    // The numbers of a SEARCH response. Anything else in it (a server's extension data) is read
    // and dropped.
    Result<std::vector<std::uint32_t>> numbers() {
        std::vector<std::uint32_t> out;
        for (;;) {
            skip_spaces();
            if (at_end() || peek() == '\r' || peek() == '\n') return out;
            if (peek() == '(' || peek() == '"' || peek() == '{') {
                // Extension data is parsed only to skip it, and its strings still count against
                // the budget.
                if (auto dropped = value(); !dropped) return std::unexpected(std::move(dropped.error()));
                continue;
            }
            std::string_view token = word();
            std::uint32_t n = 0;
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
            // Non-numeric tokens, values that overflow 32 bits and zero are skipped rather than
            // failing the response.
            if (ec != std::errc() || end != token.data() + token.size() || n == 0) continue;
            if (!charge(sizeof(std::uint32_t))) return too_large();
            out.push_back(n);
        }
    }

    // False once the response would hold more than the budget.
    bool charge(std::size_t bytes) {
        // Written as a subtraction so a huge `bytes` cannot overflow `m_used + bytes`; `m_used`
        // never exceeds `m_budget`, so the difference does not wrap.
        if (bytes > m_budget - m_used) return false;
        m_used += bytes;
        return true;
    }
    std::unexpected<Error> too_large() const { return std::unexpected(m_too_large); }

private:
    // A backslash takes the next byte literally; a raw CR or LF ends the string as unterminated.
    // The text is charged once, at the closing quote, and counts zero while it fits the small
    // buffer.
    Result<Value> quoted() {
        ++m_pos;
        Value v;
        v.kind = Value::Kind::String;
        while (!at_end()) {
            char c = m_s[m_pos++];
            if (c == '"') {
                if (!charge(heap_bytes(v.text))) return too_large();
                return v;
            }
            if (c == '\\' && !at_end()) c = m_s[m_pos++];
            if (c == '\r' || c == '\n') break;
            v.text.push_back(c);
        }
        return fail("parse: unterminated quoted string");
    }

    // Accepts "{N}" and the non-synchronizing "{N+}", then needs "\r\n" and at least N further
    // bytes: "{5}\r\nhello" yields "hello".
    Result<Value> literal() {
        std::size_t close = m_s.find('}', m_pos);
        if (close == std::string_view::npos) return fail("parse: bad literal");
        std::string_view digits = m_s.substr(m_pos + 1, close - m_pos - 1);
        if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return fail("parse: bad literal length");
        m_pos = close + 1;
        // The CRLF comparison runs first, so the subtraction only happens when at least two bytes
        // remain and cannot wrap.
        if (m_s.substr(m_pos, 2) != "\r\n" || m_s.size() - m_pos - 2 < length) return fail("parse: truncated literal");
        m_pos += 2;
        Value v;
        v.kind = Value::Kind::String;
        // Charged before the copy, so an oversize literal is refused without allocating it.
        if (!charge(length + 1)) return too_large();
        v.text = std::string(m_s.substr(m_pos, length));
        m_pos += length;
        return v;
    }

    // Square brackets raise a depth during which blanks, parentheses and quotes stay inside the
    // atom, so "BODY[HEADER.FIELDS (SUBJECT)]" is one atom; line breaks end it at any depth.
    Result<Value> atom() {
        std::size_t start = m_pos;
        std::size_t depth = 0;
        while (!at_end()) {
            char c = m_s[m_pos];
            if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"')) break;
            if (c == '\r' || c == '\n') break;
            if (c == '[') ++depth;
            if (c == ']' && depth > 0) --depth;
            ++m_pos;
        }
        // Reached for a stray ')' or '"' at the top level, which the loop stops on without
        // consuming.
        if (m_pos == start) return fail(std::string("parse: unexpected character '") + m_s[m_pos] + "'");
        Value v;
        v.text = std::string(m_s.substr(start, m_pos - start));
        if (!charge(heap_bytes(v.text))) return too_large();
        // NIL is matched case-insensitively and becomes a `Nil` value with empty text, after its
        // text was already charged.
        v.kind = upper(v.text) == "NIL" ? Value::Kind::Nil : Value::Kind::Atom;
        if (v.kind == Value::Kind::Nil) v.text.clear();
        return v;
    }

    std::string_view m_s;
    std::size_t m_pos = 0;
    std::size_t m_budget;
    std::size_t m_used = 0;
    Error m_too_large;
};

// The optional bracketed response code goes to `code` and the rest of the line to `text`.
void status_tail(Parser& p, Response& r) {
    p.skip_spaces();
    if (!p.at_end() && p.peek() == '[') {
        r.code = p.bracketed();
        p.skip_spaces();
    }
    r.text = std::string(p.rest_of_line());
}

// Used for the message of a failed command in `collect`.
std::string render(const Response& r) {
    return "code: " + (r.code.empty() ? std::string("none") : r.code) + ", info: " + r.text;
}

std::string io_error(const Error& e) {
    return "io: " + e.message;
}

}  // namespace

// Only the stored text is uppercased, so `wanted` matches only when given in capitals.
bool Value::is_atom(std::string_view wanted) const {
    return kind == Kind::Atom && upper(text) == wanted;
}

bool Response::is_status() const {
    return is_status_name(name);
}

namespace {

// A '+' line is a continuation whose text follows "+ " or '+'. An untagged line may carry a number
// before its name, e.g. "* 12 FETCH (...)" gives number 12 and name FETCH.
Result<Response> parse_counted(std::string_view raw, std::size_t budget, Error too_large) {
    Response r;
    Parser p(raw, budget, std::move(too_large));
    if (raw.starts_with("+")) {
        r.kind = Response::Kind::Continuation;
        r.text = std::string(raw.substr(std::min<std::size_t>(raw.size(), raw.starts_with("+ ") ? 2 : 1)));
        return r;
    }
    std::string_view first = p.word();
    if (first.empty()) return fail("parse: empty response");
    if (first == "*") {
        r.kind = Response::Kind::Untagged;
        p.skip_spaces();
        std::string_view token = p.word();
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
        // When the first token is not a whole number, as in "* OK [ALERT] x", it is taken as the
        // name itself.
        if (!token.empty() && ec == std::errc() && end == token.data() + token.size()) {
            r.number = number;
            p.skip_spaces();
            token = p.word();
        }
        r.name = upper(token);
        if (r.name.empty()) return fail("parse: untagged response without a name");
        if (!r.number && is_status_name(r.name)) {
            status_tail(p, r);
        } else if (r.name == "SEARCH") {
            OVRA_TRY(r.numbers, p.numbers());
        } else if (has_value_list(r.name)) {
            OVRA_TRY(r.values, p.values());
        } else {
            p.skip_spaces();
            r.text = std::string(p.rest_of_line());
        }
        return r;
    }
    // Anything other than '+' or '*' is read as a tag, and the word after it must be OK, NO or
    // BAD.
    r.kind = Response::Kind::Tagged;
    r.tag = std::string(first);
    p.skip_spaces();
    r.name = upper(p.word());
    if (r.name != "OK" && r.name != "NO" && r.name != "BAD") return fail("parse: unexpected tagged reply " + r.name);
    status_tail(p, r);
    return r;
}

}  // namespace

// Here the whole budget goes to the parsed structures; the raw text is not deducted.
Result<Response> parse_response(std::string_view raw, std::size_t budget) {
    return parse_counted(raw, budget,
                         Error{"parse: the parsed response is larger than " + std::to_string(budget) + " bytes"});
}

// The three-byte view includes the NUL, so CR, LF and NUL are all refused. Backslash and double
// quote get a backslash: a"b becomes "a\"b".
Result<std::string> quote(std::string_view value, std::string_view what) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail("validate: " + std::string(what) + " cannot contain line breaks");
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Client::Client(std::unique_ptr<runtime::NetStream> stream, std::size_t reply_cap)
    : m_stream(std::move(stream)), m_reply_cap(reply_cap) {}

namespace {
Error reply_too_large(std::size_t cap) {
    return Error{"parse: the reply to one command is larger than " + std::to_string(cap) + " bytes"};
}

// Parses a response read within `budget`: the raw text and what is built from it are alive
// together until the parse ends, so both count.
Result<Response> parse_within(const std::string& raw, std::size_t budget, std::size_t cap) {
    // The raw text is deducted first; `read_raw` keeps it within the same budget, so this cannot
    // wrap. With 1000 left and 300 raw bytes, the parse may build 700 bytes.
    return parse_counted(raw, budget - raw.size(), reply_too_large(cap));
}
}  // namespace

// Dropping buffered unread bytes keeps them from being taken as replies later; afterwards
// `read_raw` and `send` fail with "connection lost".
std::unique_ptr<runtime::NetStream> Client::take_stream() {
    m_buffer.clear();
    return std::move(m_stream);
}

// Reads once, up to 64 KiB, appending to `m_buffer`; a count of zero means the stream has ended.
runtime::Task<Result<std::size_t>> Client::fill() {
    std::array<char, 64 * 1024> chunk{};
    auto n = co_await m_stream->read_some(std::span<char>(chunk.data(), chunk.size()));
    if (!n) co_return fail(io_error(n.error()));
    m_buffer.append(chunk.data(), *n);
    co_return *n;
}

// Joins a response's lines without their line ends, keeping each literal as "\r\n" plus its bytes
// after the line that announced it. An empty optional means the stream ended cleanly before any
// byte of a new response.
runtime::Task<Result<std::optional<std::string>>> Client::read_raw(std::size_t budget) {
    if (!m_stream) co_return fail("connection lost");
    std::string raw;
    for (;;) {
        std::size_t scanned = 0;
        std::size_t newline = 0;
        // `scanned` resumes the newline search where the last one stopped, so buffered bytes are
        // not searched twice.
        while ((newline = m_buffer.find('\n', scanned)) == std::string::npos) {
            // A line has no length limit of its own: the reply's budget bounds it.
            if (raw.size() + m_buffer.size() > budget) co_return std::unexpected(reply_too_large(m_reply_cap));
            scanned = m_buffer.size();
            auto n = co_await fill();
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) {
                // A clean close is only accepted between responses; a close inside one fails.
                if (raw.empty() && m_buffer.empty()) co_return std::optional<std::string>();
                co_return fail("connection lost");
            }
        }
        // A bare LF also ends a line; a preceding CR is dropped.
        std::size_t line_end = newline > 0 && m_buffer[newline - 1] == '\r' ? newline - 1 : newline;
        std::string_view line(m_buffer.data(), line_end);
        if (raw.size() + line.size() > budget) co_return std::unexpected(reply_too_large(m_reply_cap));
        raw.append(line);

        // A line that ends in {N} continues after N bytes of literal data.
        std::size_t literal = 0;
        bool has_literal = false;
        if (line.ends_with('}')) {
            std::size_t open = line.rfind('{');
            if (open != std::string_view::npos) {
                std::string_view digits = line.substr(open + 1, line.size() - open - 2);
                if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), literal);
                has_literal = !digits.empty() && end == digits.data() + digits.size() &&
                              (ec == std::errc() || ec == std::errc::result_out_of_range);
                // An overflowing length still counts as a literal and becomes SIZE_MAX, so it
                // fails the size check below instead of passing as a plain line.
                if (ec == std::errc::result_out_of_range) literal = SIZE_MAX;
            }
        }
        m_buffer.erase(0, newline + 1);
        if (!has_literal) co_return std::optional<std::string>(std::move(raw));
        if (literal > kMaxLiteralBytes)
            co_return fail("parse: a literal is larger than " + std::to_string(kMaxLiteralBytes) + " bytes");
        // Checked before the literal is read, so its bytes never pile up past the cap.
        if (raw.size() + 2 + literal > budget) co_return std::unexpected(reply_too_large(m_reply_cap));
        raw.append("\r\n");
        // Literal bytes are taken by count, not scanned for line breaks; the outer loop then reads
        // the rest of the line after them, such as a closing ')'.
        while (m_buffer.size() < literal) {
            auto n = co_await fill();
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) co_return fail("connection lost");
        }
        raw.append(m_buffer, 0, literal);
        m_buffer.erase(0, literal);
    }
}

runtime::Task<Result<std::optional<Response>>> Client::read_response() {
    // A single response gets the whole reply cap to itself.
    auto raw = co_await read_raw(m_reply_cap);
    if (!raw) co_return std::unexpected(raw.error());
    if (!*raw) co_return std::optional<Response>();
    auto parsed = parse_within(**raw, m_reply_cap, m_reply_cap);
    if (!parsed) co_return std::unexpected(parsed.error());
    co_return std::optional<Response>(std::move(*parsed));
}

runtime::Task<Result<std::string>> Client::send(std::string command) {
    if (!m_stream) co_return fail("connection lost");
    // The tag is "A" and the current counter, which advances with every command; `collect` needs
    // it to find the end of the reply.
    std::string tag = "A" + std::to_string(m_next_tag++);
    auto written = co_await m_stream->write_all(tag + " " + command + "\r\n");
    if (!written) co_return fail(io_error(written.error()));
    co_return tag;
}

runtime::Task<Result<std::vector<Response>>> Client::collect(std::string tag) {
    std::vector<Response> untagged;
    // A server could send responses without end: the whole reply shares one budget, charged with
    // what the kept responses hold in memory (a ten-byte line becomes a response of some two
    // hundred bytes) and with the wire size of those dropped, so that endless noise ends too.
    std::size_t used = 0;
    for (;;) {
        // Each later response may use only what earlier ones left of the cap.
        auto raw = co_await read_raw(m_reply_cap - used);
        if (!raw) co_return std::unexpected(raw.error());
        if (!*raw) co_return fail("connection lost");
        auto next = parse_within(**raw, m_reply_cap - used, m_reply_cap);
        if (!next) co_return std::unexpected(next.error());
        Response& r = *next;
        // This client never sends literals, so any continuation request within a reply is treated
        // as an error.
        if (r.kind == Response::Kind::Continuation) co_return fail("parse: unexpected continuation request");
        if (r.kind == Response::Kind::Tagged) {
            if (r.tag == tag) {
                if (r.name == "OK") co_return untagged;
                co_return fail((r.name == "NO" ? "no response: " : "bad response: ") + render(r));
            }
            // A tagged status for another tag is dropped, but its wire size still counts so that
            // endless unrelated replies use up the cap.
            used += (*raw)->size();
            continue;
        }
        // The list's own storage counts too, including the room a growth step adds.
        std::size_t slots = untagged.size() < untagged.capacity() ? 0 : std::max<std::size_t>(untagged.size(), 1);
        std::size_t held = heap_bytes(r) + slots * sizeof(Response);
        if (held > m_reply_cap - used) co_return std::unexpected(reply_too_large(m_reply_cap));
        used += held;
        untagged.push_back(std::move(r));
    }
}

// `collect` must follow `send` directly so that the tagged status for this command is read from
// the same stream.
runtime::Task<Result<std::vector<Response>>> Client::run(std::string command) {
    auto tag = co_await send(std::move(command));
    if (!tag) co_return std::unexpected(tag.error());
    co_return co_await collect(std::move(*tag));
}

// Both values are quoted before anything is written, so a line break in either fails without
// sending the command.
runtime::Task<Result<void>> Client::login(std::string user, std::string password) {
    auto quoted_user = quote(user, "the login name");
    if (!quoted_user) co_return std::unexpected(quoted_user.error());
    auto quoted_password = quote(password, "the password");
    if (!quoted_password) co_return std::unexpected(quoted_password.error());
    auto done = co_await run("LOGIN " + *quoted_user + " " + *quoted_password);
    if (!done) co_return std::unexpected(done.error());
    co_return Result<void>();
}

}  // namespace ovra::tools::connectors::kavrin_mail::imap
