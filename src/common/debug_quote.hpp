#pragma once

// Header-only so that the launcher, which links nothing of the app, quotes program names in
// exactly the form the app uses.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace ovra::utf8 {
namespace detail {

// Length of the valid UTF-8 sequence starting at i (its code point in `out`), or 0 when the
// bytes there are not valid.
inline std::size_t decode_valid(std::string_view s, std::size_t i, char32_t& out) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    out = cp;
    return n;
}

// Length of the valid UTF-8 sequence starting at i, or 0 when the bytes there are not valid.
inline std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    char32_t ignored = 0;
    return decode_valid(s, i, ignored);
}

// Decodes the valid sequence of length n at i.
inline char32_t decode_valid(std::string_view s, std::size_t i, std::size_t n) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace detail

// Appends the escape that the debug forms use for one character and returns true, or returns
// false for a character that stands as it is: `quote` and backslash get a backslash, line
// ends, tab and NUL their usual escapes, and the characters `hidden` names read "\u{…}".
inline bool append_escape(std::string& out, char32_t cp, char quote, bool (*hidden)(char32_t)) {
    switch (cp) {
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case 0:
            out += "\\0";
            return true;
        default:
            break;
    }
    if (cp == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return true;
    }
    if (!hidden(cp)) return false;
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
    return true;
}

// The debug-quoted form of bytes: a double-quoted string in which quotes, backslashes and
// control characters are escaped and bytes that are not valid UTF-8 read "\x" and two hex digits.
inline std::string debug_quote(std::string_view bytes) {
    auto control = [](char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); };
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = detail::valid_sequence_length(bytes, i);
        if (n == 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(bytes[i]));
            out += buf;
            ++i;
            continue;
        }
        if (!append_escape(out, detail::decode_valid(bytes, i, n), '"', control)) out.append(bytes.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace ovra::utf8
