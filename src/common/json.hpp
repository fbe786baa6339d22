#pragma once

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace ovra::json {

using Json = nlohmann::json;               // objects keep their keys in ascending order
using OrderedJson = nlohmann::ordered_json;  // records with a fixed field order

// Parses JSON text strictly: a key that appears twice in one object is an error
// ("duplicate field `id` at line 3 column 9"), and so is anything after the value.
// Syntax errors end in " at line L column C".
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Stored-file form: two-space indent, no trailing newline. Invalid UTF-8 in strings is
// replaced rather than thrown.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);
// Compact form, as sent to pages and measured by size limits.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Texts of typed decoding, in the reader's wording.
std::string missing_field(std::string_view key);                       // missing field `key`
std::string duplicate_field(std::string_view key);                     // duplicate field `key`
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
std::string invalid_type(const Json& got, std::string_view expected);  // invalid type: string "x", expected a boolean
// The same naming only the kind of value, for content that may be a secret: invalid type: string,
// expected u64.
std::string invalid_type_without_value(Json::value_t got, std::string_view expected);
std::string unexpected_description(const Json& got);                   // string "x", integer `5`, map...

// The (1-based) line and column of a byte offset, as error texts give them.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t offset);

}  // namespace ovra::json
