#pragma once

#include "common/debug_quote.hpp"  // debug_quote

#include <cstddef>
#include <string>
#include <string_view>

namespace ovra::utf8 {

bool is_valid(std::string_view bytes);
// True at 0, at the end, and before any byte that is not a continuation byte.
bool is_char_boundary(std::string_view text, std::size_t index);
// The largest boundary <= index (index past the end means the end).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
// The smallest boundary >= index.
std::size_t ceil_char_boundary(std::string_view text, std::size_t index);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view truncate(std::string_view text, std::size_t max_bytes);
// Invalid sequences become U+FFFD, as a lossy decoder would show them.
std::string to_valid_lossy(std::string_view bytes);
// Number of characters (code points) of valid UTF-8.
std::size_t char_count(std::string_view text);

// Decodes one code point at `index` of valid UTF-8 and advances index past it.
char32_t decode_at(std::string_view text, std::size_t& index);
void append_code_point(std::string& out, char32_t cp);

}  // namespace ovra::utf8
