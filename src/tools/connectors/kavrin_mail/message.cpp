/*
 * Handles mail messages both ways with GMime. Outgoing, build_outgoing_email checks the tool
 * arguments, parses each address with parse_mailbox and parse_address, builds a MIME message and
 * writes it out as bytes with CRLF line ends. Incoming, fetch_items picks the items out of an IMAP
 * FETCH reply. message_summary_json parses only the header block. message_body_json parses the
 * whole message, gives its parts roles with classify, decodes them and cuts them to the character
 * limits. The only shared state is GMime's one-time set-up, which parse_message and
 * build_outgoing_email each trigger before their first GMime call.
 */
#include "tools/connectors/kavrin_mail/message.hpp"

#include "common/utf8.hpp"

#include <gmime/gmime.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace ovra::tools::connectors::kavrin_mail {
namespace {

// std::call_once runs g_mime_init exactly once, even when several threads reach their first GMime
// call at the same time.
void init_gmime_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Deleter for GObject handles. It accepts null, so a GPtr built from a constructor that failed can
// still be destroyed.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// Compares ASCII letters without regard to case, byte by byte. Strings of different lengths are
// never equal, so "BR" matches "br" and "br " does not.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Removes only spaces and tabs. CR, LF and other control bytes stay, so parse_mailbox has to
// reject those itself before it trims.
std::string_view trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// --- address parsing --------------------------------------------------------------------------

bool is_atext(unsigned char c) {
    // Any byte from 0x80 up is accepted, so UTF-8 user names pass without being decoded; ASCII is
    // limited to letters, digits and the listed symbols.
    if (c >= 0x80) return true;
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts either a quoted user or dot-separated atoms. The caller has already rejected an empty
// user, so front() and back() are safe to call here.
bool valid_user(std::string_view user) {
    if (user.size() >= 2 && user.front() == '"' && user.back() == '"') {
        std::string_view inner = user.substr(1, user.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            // A backslash escapes the next byte. A backslash at the very end has nothing to escape
            // and fails, and an unescaped quote inside the user fails too. Example: "a\"b" passes,
            // "a"b" fails.
            if (inner[i] == '\\') {
                if (++i >= inner.size()) return false;
            } else if (inner[i] == '"') {
                return false;
            }
        }
        return true;
    }
    // Unquoted form: no dot at either end and no two dots in a row. Example: "a.b" passes, while
    // ".a", "a." and "a..b" fail.
    if (user.front() == '.' || user.back() == '.' || user.find("..") != std::string_view::npos) return false;
    return std::all_of(user.begin(), user.end(),
                       [](char c) { return c == '.' || is_atext(static_cast<unsigned char>(c)); });
}

// A bracketed domain must be an address literal. "[IPv6:...]" is checked with inet_pton for
// AF_INET6, and anything else inside the brackets must parse as dotted IPv4.
bool valid_domain(std::string_view domain) {
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        std::string inner(domain.substr(1, domain.size() - 2));
        std::array<unsigned char, 16> buffer{};
        if (inner.starts_with("IPv6:")) return inet_pton(AF_INET6, inner.c_str() + 5, buffer.data()) == 1;
        return inet_pton(AF_INET, inner.c_str(), buffer.data()) == 1;
    }
    // A host name may be at most 253 bytes. Each dot-separated label must be 1 to 63 bytes, must
    // not start or end with '-', and may hold letters, digits, '-' or bytes from 0x80 up. A
    // trailing dot makes an empty last label, so "example.org." fails, while a single label such
    // as "localhost" passes.
    if (domain.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = domain.find('.', start);
        std::string_view label =
            domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            auto u = static_cast<unsigned char>(c);
            if (!(u >= 0x80 || std::isalnum(u) || c == '-')) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

Result<std::string> parse_address(std::string_view address) {
    // The split uses the last '@', so a quoted user that itself holds '@' still leaves the domain
    // after the final one. On success the address text comes back unchanged, not normalised.
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return fail("Missing domain or user");
    std::string_view user = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (user.empty() || domain.empty()) return fail("Missing domain or user");
    if (!valid_user(user)) return fail("Invalid email user");
    if (!valid_domain(domain)) return fail("Invalid email domain");
    return std::string(address);
}

// Strips one pair of surrounding quotes and drops each backslash that escapes the next byte. A
// backslash just before the closing quote is kept as written. Example: "Doe, \"J\"" gives Doe,
// "J". A name without quotes is returned as is.
std::string unquote_name(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
            if (name[i] == '\\' && i + 2 < name.size()) ++i;
            out.push_back(name[i]);
        }
        return out;
    }
    return std::string(name);
}

// --- dates ------------------------------------------------------------------------------------

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // Gives the days since 1970-01-01 through chrono's sys_days. Example: 1970-01-02 gives 1, and
    // dates before the epoch give negative counts.
    auto days = std::chrono::sys_days(
        std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)));
    return days.time_since_epoch().count();
}

// Formats as YYYY-MM-DDTHH:MM:SS plus the offset. With z_for_utc set, a zero offset becomes "Z";
// otherwise it becomes "+00:00". Example: offset -330 has magnitude 330, which is 5 hours and 30
// minutes, so it prints "-05:30".
std::string rfc3339(int year, int month, int day, int hour, int minute, int second, int offset_minutes,
                    bool z_for_utc) {
    char buffer[64];
    int n =
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    std::string out(buffer, static_cast<std::size_t>(n));
    if (offset_minutes == 0 && z_for_utc) return out + "Z";
    int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return out + buffer;
}

// Month names in calendar order. parse_internal_date takes a name's index plus one as its month
// number, so "Mar" gives 3.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// --- message parsing ----------------------------------------------------------------------------

GPtr<GMimeMessage> parse_message(std::string_view bytes) {
    // GMime is initialised before the stream is made. The result is null when GMime cannot build a
    // message, and every caller checks for that before using it.
    init_gmime_once();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Both a null pointer and an empty string become JSON null. Other text goes through
// utf8::to_valid_lossy, so header bytes that are not valid UTF-8 cannot produce invalid JSON
// strings.
json::Json nullable(const char* text) {
    if (!text || !*text) return nullptr;
    return utf8::to_valid_lossy(text);
}

// Each mailbox becomes an object with "name" and "address", in list order. An address that is
// neither a group nor a mailbox is skipped without a trace.
void append_addresses(InternetAddressList* list, json::Json& out) {
    if (!list) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // A group's members are listed as if there were no group.
            append_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back(
                {{"name", nullable(internet_address_get_name(address))},
                 {"address", nullable(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))}});
        }
    }
}

json::Json address_list_json(InternetAddressList* list) {
    json::Json out = json::Json::array();
    append_addresses(list, out);
    return out;
}

// The addresses of the last header named `name`; GMime merges repeated headers.
json::Json last_header_addresses(GMimeMessage* message, const char* name) {
    // Walks every header and keeps overwriting value, so the raw text of the last matching header
    // wins. Header names are compared without regard to ASCII case.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    const char* value = nullptr;
    int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) value = g_mime_header_get_raw_value(header);
    }
    if (!value) return json::Json::array();
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value));
    return address_list_json(list.get());
}

json::Json header_date_json(GMimeMessage* message) {
    GDateTime* date = g_mime_message_get_date(message);
    if (!date) return nullptr;
    // GLib gives the UTC offset in microseconds. Dividing by G_TIME_SPAN_MINUTE turns it into
    // minutes, for example one hour gives 60.
    auto offset_minutes = static_cast<int>(g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE);
    return rfc3339(g_date_time_get_year(date), g_date_time_get_month(date), g_date_time_get_day_of_month(date),
                   g_date_time_get_hour(date), g_date_time_get_minute(date), g_date_time_get_second(date),
                   offset_minutes, true);
}

// What a FETCH reply carries, by item name.
struct FetchItems {
    // flags, header and body point into the Response that fetch_items read. They are valid only
    // while that Response lives, and null means the item was absent.
    std::optional<std::uint32_t> uid;
    std::optional<std::uint64_t> size;
    const imap::Value* flags = nullptr;
    std::optional<std::string> internal_date;
    const imap::Value* header = nullptr;
    const imap::Value* body = nullptr;
};

template <class T>
std::optional<T> number_of(const imap::Value& v) {
    // Accepts only a non-empty atom made of ASCII digits. Signs, blanks and quoted strings all
    // give nullopt.
    if (v.kind != imap::Value::Kind::Atom || v.text.empty()) return std::nullopt;
    T out = 0;
    for (char c : v.text) {
        if (c < '0' || c > '9') return std::nullopt;
        T next = static_cast<T>(out * 10 + static_cast<T>(c - '0'));
        // A value past T's range wraps around, so dividing it back by 10 no longer gives the
        // previous value. Example for uint32: "4294967296" ends with 429496729 * 10 + 6, which
        // wraps to 0, and 0 / 10 is not 429496729, so the result is nullopt.
        if (next / 10 != out) return std::nullopt;
        out = next;
    }
    return out;
}

FetchItems fetch_items(const imap::Response& fetch) {
    FetchItems items;
    // The first value of the reply must be the parenthesised item list. Any other shape gives an
    // empty FetchItems, and the callers then return nullopt.
    if (fetch.values.empty() || fetch.values[0].kind != imap::Value::Kind::List) return items;
    const auto& list = fetch.values[0].items;
    // Items come as name/value pairs, read two at a time. An odd name at the end has no value and
    // is ignored, and a later duplicate name overwrites an earlier one.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        const imap::Value& key = list[i];
        const imap::Value& value = list[i + 1];
        if (key.kind != imap::Value::Kind::Atom) continue;
        std::string name = key.text;
        // Item names are upper-cased first, so "uid" and "UID" match alike.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "UID") {
            items.uid = number_of<std::uint32_t>(value);
        } else if (name == "RFC822.SIZE") {
            items.size = number_of<std::uint64_t>(value);
        } else if (name == "FLAGS") {
            items.flags = &value;
        } else if (name == "INTERNALDATE") {
            if (value.kind == imap::Value::Kind::String) items.internal_date = value.text;
        } else if (name == "BODY[HEADER]") {
            items.header = &value;
        } else if (name.starts_with("BODY[]")) {
            items.body = &value;
        }
    }
    return items;
}

// The parts of a message in the roles a mail reader gives them.
struct Bodies {
    std::vector<GMimePart*> text;  // text/plain or text/html read as the text body
    std::vector<GMimePart*> html;  // text/html or text/plain read as the HTML body
    // Counts parts that are neither text/plain nor text/html, parts marked as attachment, and
    // non-leaf objects that are not multiparts. Parts skipped past the depth limit are not
    // counted.
    std::size_t attachments = 0;
};

bool is_type(GMimeObject* object, const char* type, const char* subtype) {
    GMimeContentType* content_type = g_mime_object_get_content_type(object);
    return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

// Only a Content-Disposition of "attachment", compared without regard to case, counts. An inline
// text part stays a body candidate.
bool is_attachment_disposition(GMimeObject* object) {
    const char* disposition = g_mime_object_get_disposition(object);
    return disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
}

// Deeper than any mail program nests; a hostile message could nest until the stack runs out.
constexpr int kMaxMimeDepth = 64;

// `depth` counts the multipart containers around `object`.
void classify(GMimeObject* object, bool in_alternative, Bodies& bodies, int depth = 0) {
    // Past the depth limit a subtree is left out entirely, neither as body nor as attachment.
    if (depth > kMaxMimeDepth) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        // in_alternative is passed down to nested multiparts, so a multipart/related inside an
        // alternative still sends plain parts to text and HTML parts to html.
        bool alternative = is_type(object, "multipart", "alternative");
        // Each multipart gathers its children into its own Bodies, so the fallback below only
        // fills roles inside that alternative before the results join the parent's.
        Bodies inner;
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            classify(g_mime_multipart_get_part(multipart, i), alternative || in_alternative, inner, depth + 1);
        // An alternative that offers only one kind serves as both.
        if (alternative) {
            if (inner.text.empty()) inner.text = inner.html;
            if (inner.html.empty()) inner.html = inner.text;
        }
        bodies.text.insert(bodies.text.end(), inner.text.begin(), inner.text.end());
        bodies.html.insert(bodies.html.end(), inner.html.begin(), inner.html.end());
        bodies.attachments += inner.attachments;
        return;
    }
    // Non-leaf objects that are not multiparts, such as an embedded message, count as attachments,
    // and so does any leaf marked attachment, whatever its type.
    if (!GMIME_IS_PART(object) || is_attachment_disposition(object)) {
        ++bodies.attachments;
        return;
    }
    GMimePart* part = GMIME_PART(object);
    bool plain = is_type(object, "text", "plain");
    bool html = is_type(object, "text", "html");
    if (!plain && !html) {
        ++bodies.attachments;
        return;
    }
    // Outside an alternative one text part serves both roles. Example: multipart/mixed with
    // text/plain and a PDF gives text=[plain], html=[plain] and attachments=1. Inside
    // multipart/alternative with plain and HTML, text=[plain] and html=[html].
    if (in_alternative) {
        (plain ? bodies.text : bodies.html).push_back(part);
    } else {
        bodies.text.push_back(part);
        bodies.html.push_back(part);
    }
}

std::string part_text(GMimePart* part) {
    // Only a GMimeTextPart can be decoded to text. For any other part the result is empty, and a
    // null result from GMime also gives an empty string.
    if (!GMIME_IS_TEXT_PART(part)) return {};
    GString_ text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    return text ? utf8::to_valid_lossy(text.get()) : std::string();
}

// The first `limit` characters, and whether anything was cut.
std::pair<std::string, bool> cut_chars(std::string text, std::size_t limit) {
    // index is a byte position and chars counts characters. Each pass counts one character while
    // decode_at moves index past it. Example: "héllo" with limit 2 stops after "hé" and returns it
    // with true, and with limit 5 the text comes back whole with false.
    std::size_t index = 0;
    std::size_t chars = 0;
    while (index < text.size() && chars < limit) {
        utf8::decode_at(text, index);
        ++chars;
    }
    if (index >= text.size()) return {std::move(text), false};
    text.resize(index);
    return {std::move(text), true};
}

// --- HTML entities --------------------------------------------------------------------------

struct Entity {
    // One row of the named-entity table: the name without '&' and ';', and the text it stands for.
    std::string_view name;
    std::string_view text;
};
// named_entity finds rows with lower_bound, so the included rows must be sorted by name in byte
// order, or lookups miss.
constexpr Entity kEntities[] = {
#include "tools/connectors/kavrin_mail/html_entities.inc"
};

std::optional<std::string_view> named_entity(std::string_view name) {
    auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                               [](const Entity& e, std::string_view n) { return e.name < n; });
    if (it == std::end(kEntities) || it->name != name) return std::nullopt;
    return it->text;
}

// Decodes the reference at text[index] ('&'); gives the bytes consumed, 0 when it is not one.
std::size_t decode_reference(std::string_view text, std::size_t index, std::string& out) {
    // A reference holds only letters, digits and '#', so the search for its ';' stops at the
    // first other character: a run of '&' costs linear time, not quadratic.
    std::size_t semicolon = index + 1;
    // Example: "&#x41;" at index 0 scans to the ';' at 5, so body is "#x41", its hex value is 65
    // and it appends "A". The return is 5 - 0 + 1 = 6 bytes consumed.
    while (semicolon < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[semicolon])) || text[semicolon] == '#'))
        ++semicolon;
    // With no ';' right after the run, nothing is consumed and html_to_text copies the '&' as
    // plain text.
    if (semicolon >= text.size() || text[semicolon] != ';') return 0;
    std::string_view body = text.substr(index + 1, semicolon - index - 1);
    if (body.empty()) return 0;
    if (body[0] == '#') {
        bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        std::uint64_t value = 0;
        bool overflow = false;
        for (char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0) return 0;
            // Once the value passes 0x10FFFF it stops growing, so a long digit run cannot overflow
            // uint64, yet every remaining digit is still checked.
            if (value > 0x10FFFF)
                overflow = true;
            else
                value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        }
        // Values out of range and surrogate code points (0xD800 to 0xDFFF) become U+FFFD, so the
        // output stays valid UTF-8. Example: "&#xD800;" gives U+FFFD.
        if (overflow || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        utf8::append_code_point(out, static_cast<char32_t>(value));
        return semicolon - index + 1;
    }
    for (char c : body)
        if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
    // A name not in the table consumes nothing, so an unknown entity such as "&foo;" is kept as
    // written.
    auto decoded = named_entity(body);
    if (!decoded) return 0;
    out.append(*decoded);
    return semicolon - index + 1;
}

}  // namespace

// --- arguments --------------------------------------------------------------------------------

std::optional<std::string> optional_string_arg(const json::Json& input, std::string_view key) {
    // An empty string counts as absent, and so do a non-object input, a missing key or a value
    // that is not a string.
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

// Because optional_string_arg treats "" as absent, a present but empty value fails here too, with
// the message "<key> is required".
std::expected<std::string, ToolError> required_string_arg(const json::Json& input, std::string_view key) {
    auto text = optional_string_arg(input, key);
    if (!text) return std::unexpected(ToolError::invalid_input(std::string(key) + " is required"));
    return std::move(*text);
}

// --- outgoing ---------------------------------------------------------------------------------

Result<Mailbox> parse_mailbox(std::string_view text) {
    // Every control byte except tab, and DEL, is refused before trimming. This keeps CR and LF out
    // of the address headers.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return fail("Invalid input");
    }
    std::string_view s = trim(text);
    if (s.empty()) return fail("Missing domain or user");
    std::size_t open = s.find('<');
    std::size_t close = s.find('>');
    Mailbox mailbox;
    std::string_view address = s;
    if (open != std::string_view::npos) {
        // The first '>' must be the last byte, there must be only one '<', and '>' must come after
        // '<'. "a <b@c> d" and "<<b@c>" both fail.
        if (close != s.size() - 1 || s.find('<', open + 1) != std::string_view::npos || close < open)
            return fail("Unbalanced angle bracket");
        std::string_view name = trim(s.substr(0, open));
        if (!name.empty()) mailbox.name = unquote_name(name);
        address = trim(s.substr(open + 1, close - open - 1));
    } else if (close != std::string_view::npos) {
        return fail("Unbalanced angle bracket");
    }
    OVRA_TRY(mailbox.address, parse_address(address));
    return mailbox;
}

std::expected<std::vector<Mailbox>, ToolError> parse_recipient_list(const json::Json& input, std::string_view key,
                                                                    bool required) {
    const json::Json* value = nullptr;
    if (input.is_object()) {
        auto it = input.find(key);
        if (it != input.end()) value = &*it;
    }
    std::string k(key);
    // A missing key or a value that is not an array gives an empty list when the field is
    // optional. A required field fails for these and for an empty array.
    if (!value || !value->is_array() || (required && value->empty())) {
        if (required) return std::unexpected(ToolError::invalid_input(k + " requires at least one address"));
        return std::vector<Mailbox>{};
    }
    std::vector<Mailbox> out;
    for (const auto& element : *value) {
        // The first bad entry ends the parse and its error names the key. Example: an unparsable
        // "cc" entry gives "invalid cc address: Invalid email domain".
        if (!element.is_string()) return std::unexpected(ToolError::invalid_input(k + " entries must be strings"));
        auto mailbox = parse_mailbox(element.get<std::string>());
        if (!mailbox)
            return std::unexpected(ToolError::invalid_input("invalid " + k + " address: " + mailbox.error().message));
        out.push_back(std::move(*mailbox));
    }
    return out;
}

namespace {

// The charset is set to utf-8, and the transfer encoding is whatever GMime judges best under a
// 7-bit constraint, so non-ASCII bodies are encoded rather than sent as raw 8-bit.
GPtr<GMimeTextPart> text_part(const char* subtype, const std::string& content) {
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    g_mime_text_part_set_text(part.get(), content.c_str());
    g_mime_text_part_set_charset(part.get(), "utf-8");
    GMimePart* as_part = GMIME_PART(part.get());
    g_mime_part_set_content_encoding(as_part,
                                     g_mime_part_get_best_content_encoding(as_part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return part;
}

// A subject is one header line: line breaks inside it become blanks, so no text of the
// assistant's can start a header of its own.
std::string single_line(std::string_view text) {
    // A run of CR and LF, however long, collapses to one blank. Example: "Hi\r\n\r\nthere" becomes
    // "Hi there".
    std::string out;
    out.reserve(text.size());
    bool in_break = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!in_break) out.push_back(' ');
            in_break = true;
            continue;
        }
        in_break = false;
        out.push_back(c);
    }
    return out;
}

void add_mailboxes(GMimeMessage* message, GMimeAddressType type, const std::vector<Mailbox>& mailboxes) {
    for (const auto& m : mailboxes)
        g_mime_message_add_mailbox(message, type, m.name ? m.name->c_str() : nullptr, m.address.c_str());
}

}  // namespace

std::expected<OutgoingEmail, ToolError> build_outgoing_email(std::string_view username, const json::Json& input) {
    // The arguments are checked in a fixed order: subject, body, NUL bytes, the length limits, the
    // sender, then to, cc and bcc. The first failure is the error returned.
    auto subject = required_string_arg(input, "subject");
    if (!subject) return std::unexpected(subject.error());
    auto body = required_string_arg(input, "body");
    if (!body) return std::unexpected(body.error());
    auto html = optional_string_arg(input, "html_body");
    // The message builder takes C strings: a NUL would end the text there and the rest would be
    // lost while the call still said "sent".
    for (const auto& [field, value] :
         {std::pair{"subject", &*subject}, std::pair{"body", &*body}, std::pair{"html_body", html ? &*html : nullptr}})
        if (value && value->find('\0') != std::string::npos)
            return std::unexpected(ToolError::invalid_input(std::string(field) + " contains a NUL character"));
    // Lengths are counted in UTF-8 characters with utf8::char_count, not in bytes.
    if (utf8::char_count(*body) > kMaxTextBodyChars)
        return std::unexpected(ToolError::invalid_input("plain-text body exceeds the 100000 character limit"));
    if (html && utf8::char_count(*html) > kMaxHtmlBodyChars)
        return std::unexpected(ToolError::invalid_input("HTML body exceeds the 250000 character limit"));
    // The bridge username is used as the From address, so it must pass the same mailbox parse as a
    // recipient.
    auto sender = parse_mailbox(username);
    if (!sender)
        return std::unexpected(
            ToolError::invalid_input("Bridge username is not a valid email address: " + sender.error().message));
    auto to = parse_recipient_list(input, "to", true);
    if (!to) return std::unexpected(to.error());
    auto cc = parse_recipient_list(input, "cc", false);
    if (!cc) return std::unexpected(cc.error());
    auto bcc = parse_recipient_list(input, "bcc", false);
    if (!bcc) return std::unexpected(bcc.error());

    init_gmime_once();
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    if (!message) return std::unexpected(ToolError::invalid_input("could not build email: out of memory"));
    // Bcc gets no header. Its addresses appear only in email.recipients below, which keeps them
    // out of the bytes the other recipients receive.
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, {*sender});
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, *to);
    add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, *cc);
    g_mime_message_set_subject(message.get(), single_line(*subject).c_str(), "utf-8");
    // The Date header uses local time, so its offset is the machine's zone.
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "MIME-Version", "1.0", nullptr);

    auto plain = text_part("plain", *body);
    if (html) {
        // With an HTML body the message is multipart/alternative with the plain part first and the
        // HTML part second.
        GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
        g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
        auto rich = text_part("html", *html);
        g_mime_multipart_add(alternative.get(), GMIME_OBJECT(rich.get()));
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
    } else {
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(plain.get()));
    }

    GMimeFormatOptions* options = g_mime_format_options_new();
    // DOS newline format writes CRLF line ends in the serialized message.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GString_ bytes(g_mime_object_to_string(GMIME_OBJECT(message.get()), options));
    g_mime_format_options_free(options);
    if (!bytes)
        return std::unexpected(ToolError::invalid_input("could not build email: the message could not be written"));

    OutgoingEmail email;
    email.sender = sender->address;
    // The envelope recipients are to, then cc, then bcc, in input order. An address given twice is
    // listed twice.
    for (const auto* list : {&*to, &*cc, &*bcc})
        for (const auto& m : *list) email.recipients.push_back(m.address);
    email.bytes = bytes.get();
    return email;
}

// --- incoming ---------------------------------------------------------------------------------

std::vector<std::string> flag_texts(const imap::Value& flags) {
    // System flags lose their backslash, and "\*" becomes "MayCreate". Any other flag becomes
    // Custom("...") with '\' and '"' escaped. Example: the keyword $Junk gives Custom("$Junk").
    std::vector<std::string> out;
    for (const auto& flag : flags.items) {
        const std::string& f = flag.text;
        if (f == "\\Seen")
            out.emplace_back("Seen");
        else if (f == "\\Answered")
            out.emplace_back("Answered");
        else if (f == "\\Flagged")
            out.emplace_back("Flagged");
        else if (f == "\\Deleted")
            out.emplace_back("Deleted");
        else if (f == "\\Draft")
            out.emplace_back("Draft");
        else if (f == "\\Recent")
            out.emplace_back("Recent");
        else if (f == "\\*")
            out.emplace_back("MayCreate");
        else {
            std::string quoted = "Custom(\"";
            for (char c : f) {
                if (c == '\\' || c == '"') quoted.push_back('\\');
                quoted.push_back(c);
            }
            out.push_back(quoted + "\")");
        }
    }
    return out;
}

std::optional<InternalDate> parse_internal_date(std::string_view text) {
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly padded with a blank.
    std::string s(trim(text));
    // Example: "05-Mar-2026 14:30:00 +0100" reads day 5, Mar (month 3), 2026, 14:30:00, sign '+'
    // and zone 100. trim has already removed a blank that pads the day.
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    char month_name[4] = {0};
    char sign = 0;
    int consumed = 0;
    // %n must equal the string's length, so trailing text is refused. All eight fields must
    // convert, and the sign must be '+' or '-'.
    if (std::sscanf(s.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d%n", &day, month_name, &year, &hour, &minute, &second,
                    &sign, &zone, &consumed) != 8 ||
        static_cast<std::size_t>(consumed) != s.size() || (sign != '+' && sign != '-'))
        return std::nullopt;
    auto month = std::find(kMonths.begin(), kMonths.end(), std::string_view(month_name, 3));
    if (month == kMonths.end()) return std::nullopt;
    unsigned month_number = static_cast<unsigned>(month - kMonths.begin()) + 1;
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month_number),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // year_month_day::ok checks the day against the month, so "30-Feb" fails. A second of 60 is
    // let through, and the zone's minute part must be at most 59.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60 || zone % 100 > 59) return std::nullopt;
    // For the example, zone 100 gives (1 * 60 + 0) * 1 = 60 minutes. "-0030" gives zone 30 and an
    // offset of -30.
    int offset = (zone / 100 * 60 + zone % 100) * (sign == '-' ? -1 : 1);
    std::int64_t local =
        days_from_civil(year, month_number, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
    // Subtracting the offset turns local time into UTC seconds, so the example is 2026-03-05 13:30
    // UTC. The text keeps the wall time with "+01:00", never "Z".
    return InternalDate{local - offset * 60,
                        rfc3339(year, static_cast<int>(month_number), day, hour, minute, second, offset, false)};
}

std::optional<MessageSummary> message_summary_json(const imap::Response& fetch) {
    FetchItems items = fetch_items(fetch);
    // A summary needs BODY[HEADER] as a string. Only those header bytes are parsed, so nothing
    // about the body is known here.
    if (!items.header || items.header->kind != imap::Value::Kind::String) return std::nullopt;
    auto message = parse_message(items.header->text);
    if (!message) return std::nullopt;

    MessageSummary out;
    out.uid = items.uid;
    std::optional<InternalDate> received;
    if (items.internal_date) received = parse_internal_date(*items.internal_date);
    // The sort key is set only when INTERNALDATE parses; otherwise it keeps its default.
    if (received) out.sort_key = received->epoch_seconds;
    json::Json flags = json::Json::array();
    if (items.flags)
        for (auto& f : flag_texts(*items.flags)) flags.push_back(std::move(f));
    out.summary = {
        {"uid", items.uid ? json::Json(*items.uid) : json::Json(nullptr)},
        {"size", items.size ? json::Json(*items.size) : json::Json(nullptr)},
        {"from", address_list_json(g_mime_message_get_from(message.get()))},
        {"to", address_list_json(g_mime_message_get_to(message.get()))},
        {"subject", nullable(g_mime_message_get_subject(message.get()))},
        {"date", header_date_json(message.get())},
        {"received_at", received ? json::Json(received->rfc3339) : json::Json(nullptr)},
        {"message_id", nullable(g_mime_message_get_message_id(message.get()))},
        {"flags", std::move(flags)},
    };
    return out;
}

void sort_messages_newest_first(std::vector<MessageSummary>& summaries) {
    // A larger sort_key comes first. When the keys are equal, a summary with a UID comes before
    // one without, then the higher UID comes first. stable_sort keeps the fetch order for full
    // ties. Example: equal keys with UIDs 7 and 9 put 9 first.
    std::stable_sort(summaries.begin(), summaries.end(), [](const MessageSummary& a, const MessageSummary& b) {
        if (a.sort_key != b.sort_key) return a.sort_key > b.sort_key;
        if (a.uid.has_value() != b.uid.has_value()) return a.uid.has_value();
        return a.uid.value_or(0) > b.uid.value_or(0);
    });
}

std::optional<std::string> fetched_body(const imap::Response& fetch) {
    FetchItems items = fetch_items(fetch);
    if (!items.body || items.body->kind != imap::Value::Kind::String) return std::nullopt;
    return items.body->text;
}

std::optional<json::Json> message_body_json(const imap::Response& fetch, BodyFormat format) {
    FetchItems items = fetch_items(fetch);
    if (!items.body || items.body->kind != imap::Value::Kind::String) return std::nullopt;
    const std::string& raw = items.body->text;
    // A body that reaches kMaxFetchBytes is taken as cut by the fetch limit, so every truncated
    // flag reports it.
    bool raw_truncated = raw.size() >= kMaxFetchBytes;
    auto message = parse_message(raw);
    if (!message) return std::nullopt;

    Bodies bodies;
    // A message with no MIME part leaves both roles empty, so the text becomes "" and there is no
    // HTML.
    if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) classify(root, false, bodies);
    std::string text;
    if (!bodies.text.empty()) {
        GMimePart* first = bodies.text.front();
        // Only the first part in each role is used. An HTML part in the text role goes through
        // html_to_text, and a plain part in the HTML role goes through text_to_html.
        text = is_type(GMIME_OBJECT(first), "text", "html") ? html_to_text(part_text(first)) : part_text(first);
    }
    std::optional<std::string> html;
    if (!bodies.html.empty()) {
        GMimePart* first = bodies.html.front();
        html = is_type(GMIME_OBJECT(first), "text", "html") ? part_text(first) : text_to_html(part_text(first));
    }
    // Each body is cut to its own character limit. Its truncated flag is true if the raw fetch was
    // cut or the body was cut here.
    auto [text_body, text_cut] = cut_chars(std::move(text), kMaxTextBodyChars);
    bool text_truncated = raw_truncated || text_cut;
    bool html_truncated = raw_truncated;
    if (html) {
        auto [html_body, html_cut] = cut_chars(std::move(*html), kMaxHtmlBodyChars);
        html = std::move(html_body);
        html_truncated = raw_truncated || html_cut;
    }

    std::optional<InternalDate> received;
    if (items.internal_date) received = parse_internal_date(*items.internal_date);
    json::Json out = {
        {"uid", items.uid ? json::Json(*items.uid) : json::Json(nullptr)},
        {"size", items.size ? json::Json(*items.size) : json::Json(nullptr)},
        {"from", address_list_json(g_mime_message_get_from(message.get()))},
        {"to", address_list_json(g_mime_message_get_to(message.get()))},
        {"cc", last_header_addresses(message.get(), "Cc")},
        {"subject", nullable(g_mime_message_get_subject(message.get()))},
        {"date", header_date_json(message.get())},
        {"received_at", received ? json::Json(received->rfc3339) : json::Json(nullptr)},
        {"message_id", nullable(g_mime_message_get_message_id(message.get()))},
        {"has_html", html.has_value()},
        {"has_attachments", bodies.attachments > 0},
        {"raw_truncated", raw_truncated},
    };
    switch (format) {
        case BodyFormat::Text:
            out["format"] = "text";
            out["body"] = std::move(text_body);
            out["truncated"] = text_truncated;
            break;
        // Html falls back to the text body with html_unavailable only when no part fills the HTML
        // role. A message whose only body is text/plain outside an alternative does fill it, by
        // way of text_to_html.
        case BodyFormat::Html:
            if (html) {
                out["format"] = "html";
                out["body"] = std::move(*html);
                out["truncated"] = html_truncated;
            } else {
                out["format"] = "text";
                out["body"] = std::move(text_body);
                out["html_unavailable"] = true;
                out["truncated"] = text_truncated;
            }
            break;
        // Both always sends body_text, and sends body_html as null when there is no HTML role.
        case BodyFormat::Both:
            out["format"] = "both";
            out["body_text"] = std::move(text_body);
            out["body_html"] = html ? json::Json(std::move(*html)) : json::Json(nullptr);
            out["text_truncated"] = text_truncated;
            out["html_truncated"] = html_truncated;
            break;
    }
    return out;
}

// --- conversions ------------------------------------------------------------------------------

std::string html_to_text(std::string_view html) {
    // A single pass drops comments and tags, skips text inside head, style, script and template,
    // collapses runs of whitespace to one blank, and decodes character references. Example: "<p>a
    // b</p><br>c" gives "a b\n\nc".
    std::string out;
    out.reserve(html.size() / 2);
    bool pending_blank = false;
    // Text inside these elements is not shown.
    bool in_head = false, in_style = false, in_script = false, in_template = false;
    auto dropping = [&] { return in_head || in_style || in_script || in_template; };

    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            // A comment with no end drops everything after it, and a '<' with no '>' later does
            // the same through the find below.
            if (html.substr(i, 4) == "<!--") {
                // Ends at the first '>' that follows exactly two dashes.
                std::size_t j = i + 4;
                std::size_t dashes = 0;
                while (j < html.size()) {
                    if (html[j] == '-') {
                        ++dashes;
                    } else if (html[j] == '>' && dashes == 2) {
                        break;
                    } else {
                        dashes = 0;
                    }
                    ++j;
                }
                i = j < html.size() ? j + 1 : html.size();
                continue;
            }
            std::size_t end = html.find('>', i + 1);
            std::string_view tag =
                html.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
            i = end == std::string_view::npos ? html.size() : end + 1;
            // Only a tag that is a lone element name (with an optional '/' before or after it)
            // has an effect; one with attributes is just removed.
            std::string_view name = tag;
            bool closing = false;
            if (name.starts_with('/')) {
                closing = true;
                name.remove_prefix(1);
            }
            // Example: "<br/>" and "<br />" both reduce to "br", while "<p class=x>" still holds a
            // blank after trimming and is skipped.
            if (name.ends_with('/')) name.remove_suffix(1);
            while (!name.empty() &&
                   (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
                name.remove_suffix(1);
            if (name.empty() || name.find_first_of(" \t\r\n/") != std::string_view::npos) continue;
            if (iequals(name, "br")) {
                if (!dropping()) {
                    out.push_back('\n');
                    pending_blank = false;
                }
            } else if (iequals(name, "p")) {
                if (closing && !dropping()) {
                    out.push_back('\n');
                    pending_blank = false;
                }
            } else if (iequals(name, "head")) {
                // Each flag follows the last open or close tag of its element, not a nesting
                // depth. Tags inside a dropped region are still read, so "</style>" ends it.
                in_head = !closing;
            } else if (iequals(name, "style")) {
                in_style = !closing;
            } else if (iequals(name, "script")) {
                in_script = !closing;
            } else if (iequals(name, "template")) {
                in_template = !closing;
            }
            continue;
        }
        if (dropping()) {
            ++i;
            continue;
        }
        // Whitespace only marks that a blank is pending. The blank is written before the next
        // visible character, and never at the start of the text or right after a newline.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pending_blank = true;
            ++i;
            continue;
        }
        if (pending_blank && !out.empty() && out.back() != '\n') out.push_back(' ');
        pending_blank = false;
        // A reference is decoded after the pending blank is placed. A '&' that starts no valid
        // reference is copied as is.
        if (c == '&') {
            std::size_t used = decode_reference(html, i, out);
            if (used > 0) {
                i += used;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// Only '<' is escaped. CR is dropped and each LF becomes "<br/>". Example: "a<b\r\nc" gives
// "<html><body>a&lt;b<br/>c</body></html>".
std::string text_to_html(std::string_view text) {
    std::string out = "<html><body>";
    out.reserve(text.size() + 32);
    for (char c : text) {
        if (c == '\n')
            out += "<br/>";
        else if (c == '\r')
            continue;
        else if (c == '<')
            out += "&lt;";
        else
            out.push_back(c);
    }
    return out + "</body></html>";
}

}  // namespace ovra::tools::connectors::kavrin_mail
