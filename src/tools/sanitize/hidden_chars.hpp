#pragma once

// The one test for characters that render as nothing but still reach the model: tag
// characters, variation selectors, bidirectional controls, zero-width and filler characters.
// Everything that cleans tool names, schemas, approval texts, outputs and errors builds on it.

#include "common/json.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools::sanitize {

// True for the fixed set of hidden code points. U+FE0E and U+FE0F are not in it: they depend
// on what stands before them (see is_hidden_at).
bool is_hidden_char(char32_t cp);

// U+FE00..U+FE0F and U+E0100..U+E01EF.
bool is_variation_selector(char32_t cp);

// The context rule every operation here applies: a code point is hidden when is_hidden_char
// holds, and U+FE0E/U+FE0F are hidden at the start of a text (no previous code point) or right
// after another variation selector, where they cannot be choosing a presentation.
bool is_hidden_at(std::optional<char32_t> previous, char32_t cp);

// Walks the code points of a text. Bytes that are not valid UTF-8 are passed one at a time as
// U+FFFD with their raw bytes, so transforms can copy them unchanged.
struct CodePoint {
    char32_t value;
    std::string_view bytes;
};
void for_each_code_point(std::string_view text, const std::function<void(const CodePoint&)>& visit);

bool contains_hidden_chars(std::string_view text);

// Strings, array elements and object keys and values at any depth.
bool json_contains_hidden_chars(const json::Json& value);

// A text transform, called only with texts that hold a hidden character.
using TextTransform = std::function<std::string(std::string_view)>;

// Replaces, at any depth, every string value and object key that holds a hidden character by
// the transform's answer. Objects are rebuilt in ascending key order; when a rewritten key meets
// a key already inserted, the later member wins.
void rewrite_hidden_chars_in_json(json::Json& value, const TextTransform& transform);

}  // namespace ovra::tools::sanitize
