/*
 * Parses JSON strictly through nlohmann's SAX interface and turns its failures into short texts
 * that carry a line and column. parse_impl drives sax_parse over CountingIterators that record the
 * furthest byte read. StrictSax builds the value as nlohmann's own DOM parser does, but it refuses
 * a key repeated within one object and keeps the details of a syntax error instead of throwing.
 * syntax_reason then keeps only the reader's reason, and position_of maps byte offsets to lines
 * and columns. The rest formats values and words the errors of typed decoding.
 */
#include "common/json.hpp"
#include "common/json_position.hpp"

#include <set>
#include <vector>

namespace ovra::json {
namespace {

// A repeated key and the furthest byte offset the lexer had read when that key was reported.
struct DuplicateKey {
    std::string key;
    std::size_t offset;
};

// Builds the DOM as its base does while tracking the keys of each open object; its public members
// carry the outcome back to parse_impl after sax_parse returns.
template <class J>
class StrictSax : public nlohmann::detail::json_sax_dom_parser<J> {
    using Base = nlohmann::detail::json_sax_dom_parser<J>;

public:
    // The false argument turns off the base's exceptions, so errors arrive through parse_error.
    StrictSax(J& result, const char* begin, const char** furthest)
        : Base(result, false), m_begin(begin), m_furthest(furthest) {}

    // One key set per open object, pushed here and popped in end_object, so a key may repeat
    // across different objects but not within one.
    bool start_object(std::size_t n) {
        m_keys.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        m_keys.pop_back();
        return Base::end_object();
    }
    bool key(typename J::string_t& k) {
        // Returning false stops the parse; parse_impl checks for a duplicate before any syntax
        // error.
        if (!m_keys.back().insert(k).second) {
            m_duplicate = DuplicateKey{k, static_cast<std::size_t>(*m_furthest - m_begin)};
            return false;
        }
        return Base::key(k);
    }
    // Stores what syntax_reason and syntax_text need, and returns false so sax_parse reports
    // failure instead of throwing.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        m_error_position = position;
        m_error = ex.what();
        m_error_id = ex.id;
        m_token = token;
        return false;
    }

    std::optional<DuplicateKey> m_duplicate;
    std::optional<std::size_t> m_error_position;
    std::string m_error;
    int m_error_id = 0;
    std::string m_token;

private:
    const char* m_begin;
    const char** m_furthest;
    std::vector<std::set<typename J::string_t>> m_keys;
};

// The reader's reason in its own words only. What failed to read may be a secret (a damaged
// keyring record), and these texts reach the page and the model.
std::string syntax_reason(const std::string& what, const std::string& token, int id) {
    // nlohmann's text for a number too large for a double quotes the number.
    if (id == 406) return "number out of range";
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error
    // while parsing value - invalid literal; last read: 'tru'; expected end of input"
    std::string reason = what;
    // Drops everything up to the first ": ", which is the exception id and the "line, column"
    // prefix, because syntax_text adds its own position.
    if (auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    // The excerpt is the lexer's token, handed to us as it is: it is cut by its known length,
    // since its bytes may spell anything, the reader's own words included.
    static constexpr std::string_view kLastRead = "; last read: '";
    if (auto at = reason.find(kLastRead); at != std::string::npos) {
        std::size_t start = at + kLastRead.size();
        if (reason.compare(start, token.size(), token) == 0 && reason.compare(start + token.size(), 1, "'") == 0)
            reason.erase(at, kLastRead.size() + token.size() + 1);
        else
            reason.erase(at);  // not the excerpt expected: nothing after it can be trusted
    }
    // Only the reader's own words say whether the input ran out: an error found at the last
    // byte (a bad literal, trailing text) is not an early end.
    if (reason.find("unexpected end of input") != std::string::npos ||
        reason.find("empty input") != std::string::npos) {
        // Tested before "expected end of input" because that text is contained in "unexpected end
        // of input", so the order keeps an early end from reading as trailing characters.
        reason = "EOF while parsing a value";
    } else if (reason.find("expected end of input") != std::string::npos) {
        reason = "trailing characters";
    } else if (auto dash = reason.find(" - "); dash != std::string::npos) {
        // Any other reason keeps only the part after the first " - ", the lexer's description.
        reason = reason.substr(dash + 3);
    }
    return reason;
}

std::string syntax_text(std::string_view text, const std::string& reason, std::size_t position) {
    // nlohmann reports one past the offending byte.
    std::size_t offset = position > 0 ? position - 1 : 0;
    auto pos = position_of(text, offset + 1);
    return reason + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

template <class J>
Result<J> parse_impl(std::string_view text) {
    J result;
    const char* begin = text.data();
    const char* furthest = begin;
    // Both iterators share one furthest pointer, so whichever copy the parser advances updates it.
    detail::CountingIterator first{begin, &furthest};
    detail::CountingIterator last{begin + text.size(), &furthest};
    StrictSax<J> sax(result, begin, &furthest);
    bool ok = false;
    try {
        // The last argument selects strict mode, so any text after the first value is a parse
        // error.
        ok = J::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        // Any exception thrown during the parse becomes a failure carrying its own message.
        return fail(e.what());
    }
    if (ok) return result;
    if (sax.m_duplicate) {
        auto pos = position_of(text, sax.m_duplicate->offset);
        return fail(duplicate_field(sax.m_duplicate->key) + " at line " + std::to_string(pos.line) + " column " +
                    std::to_string(pos.column));
    }
    if (sax.m_error_position)
        return fail(syntax_text(text, syntax_reason(sax.m_error, sax.m_token, sax.m_error_id), *sax.m_error_position));
    // Reached only if sax_parse returned false without recording a duplicate or a syntax error.
    return fail("invalid JSON");
}

template <class J>
std::string dump_safely(const J& value, int indent) {
    // ensure_ascii is false, so non-ASCII text stays UTF-8, and invalid UTF-8 is replaced instead
    // of throwing.
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

TextPosition position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    TextPosition pos;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            line_start = i + 1;
        }
    }
    pos.column = offset - line_start;
    return pos;
}

Result<Json> parse_strict(std::string_view text) {
    return parse_impl<Json>(text);
}
Result<OrderedJson> parse_strict_ordered(std::string_view text) {
    return parse_impl<OrderedJson>(text);
}

std::string to_pretty(const Json& value) {
    return dump_safely(value, 2);
}
std::string to_pretty(const OrderedJson& value) {
    return dump_safely(value, 2);
}
std::string to_compact(const Json& value) {
    return dump_safely(value, -1);
}
std::string to_compact(const OrderedJson& value) {
    return dump_safely(value, -1);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

// Example: "x" with {"a", "b"} gives "unknown variant `x`, expected `a` or `b`"; three or more
// names follow "one of " and are separated by commas.
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
    std::string out = "unknown variant `" + std::string(got) + "`, expected ";
    if (expected.size() == 0) return out + "nothing";
    if (expected.size() == 1) return out + "`" + std::string(*expected.begin()) + "`";
    if (expected.size() == 2) {
        auto it = expected.begin();
        return out + "`" + std::string(it[0]) + "` or `" + std::string(it[1]) + "`";
    }
    out += "one of ";
    bool first = true;
    for (auto e : expected) {
        if (!first) out += ", ";
        out += "`" + std::string(e) + "`";
        first = false;
    }
    return out;
}

namespace {

// Both integer kinds read as "integer"; any kind not listed, such as binary or discarded, is named
// "value".
std::string_view kind_of(Json::value_t type) {
    switch (type) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating point";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace

std::string unexpected_description(const Json& got) {
    switch (got.type()) {
        case Json::value_t::boolean:
            return std::string("boolean `") + (got.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(got.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(got.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + got.dump() + "`";
        case Json::value_t::string:
            // dump shows the string quoted and escaped, as in: string "x".
            return "string " + got.dump();
        default:
            return std::string(kind_of(got.type()));
    }
}

std::string invalid_type(const Json& got, std::string_view expected) {
    return "invalid type: " + unexpected_description(got) + ", expected " + std::string(expected);
}

std::string invalid_type_without_value(Json::value_t got, std::string_view expected) {
    return "invalid type: " + std::string(kind_of(got)) + ", expected " + std::string(expected);
}

}  // namespace ovra::json
