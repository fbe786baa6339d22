/*
 * Decides which code points are hidden and applies that test to UTF-8 text and to JSON trees.
 * is_hidden_at is the single rule: is_hidden_char's fixed set, plus a context test for U+FE0E and
 * U+FE0F that needs the code point before. contains_hidden_chars and for_each_code_point decode
 * with decode_valid and turn each invalid byte into one U+FFFD, so malformed text never stops a
 * scan. The JSON functions recurse through arrays and objects and test keys as well as strings.
 * The rewrite calls the transform only on texts that the same test flags.
 */
#include "tools/sanitize/hidden_chars.hpp"

#include "common/debug_quote.hpp"

#include <utility>
#include <vector>

namespace ovra::tools::sanitize {
namespace {

// Length of a valid UTF-8 sequence at i and its code point; 0 when the bytes are not valid.
using utf8::detail::decode_valid;

}  // namespace

bool is_hidden_char(char32_t cp) {
    switch (cp) {
        case 0x00AD:
        case 0x034F:
        case 0x061C:
        case 0x115F:
        case 0x1160:
        case 0x180E:
        case 0x200B:
        case 0x3164:
        case 0xFEFF:
        case 0xFFA0:
            return true;
        default:
            break;
    }
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
           (cp >= 0xFE00 && cp <= 0xFE0D) || (cp >= 0xE0000 && cp <= 0xE007F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// The range includes U+FE0E and U+FE0F, which is_hidden_char leaves out, so it can judge the code
// point before them.
bool is_variation_selector(char32_t cp) {
    return (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool is_hidden_at(std::optional<char32_t> previous, char32_t cp) {
    if (is_hidden_char(cp)) return true;
    // For "a" followed by U+FE0F, previous is 'a' and the selector is not hidden; at the start of
    // a text, or right after U+FE00, it is.
    if (cp == 0xFE0E || cp == 0xFE0F) return !previous || is_variation_selector(*previous);
    return false;
}

void for_each_code_point(std::string_view text, const std::function<void(const CodePoint&)>& visit) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = decode_valid(text, i, cp);
        if (n == 0) {
            // Each invalid byte is visited alone, so three bad bytes produce three U+FFFD visits
            // and the walk always advances.
            visit(CodePoint{0xFFFD, text.substr(i, 1)});
            ++i;
        } else {
            visit(CodePoint{cp, text.substr(i, n)});
            i += n;
        }
    }
}

bool contains_hidden_chars(std::string_view text) {
    std::optional<char32_t> previous;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0xFFFD;
        std::size_t n = decode_valid(text, i, cp);
        // An invalid byte is stepped over singly as U+FFFD, as in for_each_code_point, and then
        // becomes previous, so a U+FE0F right after it is not hidden.
        if (n == 0) {
            cp = 0xFFFD;
            n = 1;
        }
        if (is_hidden_at(previous, cp)) return true;
        previous = cp;
        i += n;
    }
    return false;
}

bool json_contains_hidden_chars(const json::Json& value) {
    if (value.is_string()) return contains_hidden_chars(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const auto& element : value)
            if (json_contains_hidden_chars(element)) return true;
        return false;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (contains_hidden_chars(key) || json_contains_hidden_chars(member)) return true;
        }
        return false;
    }
    // Numbers, booleans and null hold no text.
    return false;
}

void rewrite_hidden_chars_in_json(json::Json& value, const TextTransform& transform) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The transform's result replaces the whole string, not just the hidden characters.
        if (contains_hidden_chars(text)) value = transform(text);
        return;
    }
    if (value.is_array()) {
        for (auto& element : value) rewrite_hidden_chars_in_json(element, transform);
        return;
    }
    if (!value.is_object()) return;
    // Keys are sorted, so this visits members in ascending key order; only objects with a hidden
    // key need rebuilding, the rest are rewritten in place.
    bool hidden_key = false;
    for (auto& [key, member] : value.items()) {
        rewrite_hidden_chars_in_json(member, transform);
        if (!hidden_key && contains_hidden_chars(key)) hidden_key = true;
    }
    // Without a hidden key the member values were already rewritten in place above, so no rebuild
    // is needed.
    if (!hidden_key) return;
    // Keys cannot be renamed in place, so a new object is filled by moving every member across.
    json::Json rebuilt = json::Json::object();
    for (auto& [key, member] : value.items()) {
        if (contains_hidden_chars(key)) {
            rebuilt[transform(key)] = std::move(member);
        } else {
            rebuilt[key] = std::move(member);
        }
    }
    value = std::move(rebuilt);
}

}  // namespace ovra::tools::sanitize
