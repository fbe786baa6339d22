/*
 * Byte-level UTF-8 helpers over std::string_view. Validation and lossy repair walk the input with
 * detail::valid_sequence_length, which gives the length of the well-formed sequence at an offset
 * or 0, while boundary, truncation and counting only test whether a byte is a continuation byte.
 * decode_at and append_code_point convert one code point to and from its bytes.
 */
#include "common/utf8.hpp"

namespace ovra::utf8 {
namespace {

using detail::valid_sequence_length;

// Continuation bytes have the top two bits 10, so masking with 0xC0 leaves 0x80 exactly for them.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = valid_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
    if (index == 0 || index == text.size()) return true;
    if (index > text.size()) return false;
    return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    while (index > 0 && !is_char_boundary(text, index)) --index;
    return index;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    while (index < text.size() && !is_char_boundary(text, index)) ++index;
    return index;
}

// A max_bytes past the end keeps the whole text; for "aé" (61 C3 A9) and a limit of 2, the floor
// of 2 is 1, giving "a".
std::string_view truncate(std::string_view text, std::size_t max_bytes) {
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string to_valid_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = valid_sequence_length(bytes, i);
        // Each byte that starts no valid sequence becomes one U+FFFD and the scan moves on by a
        // single byte, so "\xC3(" gives U+FFFD followed by "(".
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if (!is_continuation(c)) ++count;
    return count;
}

char32_t decode_at(std::string_view text, std::size_t& index) {
    auto c = static_cast<unsigned char>(text[index]);
    // The lead byte sets the length and its payload bits; for "é" (C3 A9), n = 2, cp starts at
    // 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && index + k < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[index + k]) & 0x3F);
    index += n;
    return cp;
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace ovra::utf8
