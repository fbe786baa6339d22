#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace ovra::base64 {

enum class Alphabet { standard, url_safe };
enum class Padding { required, none, optional };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard, bool pad = true);
// Strict: characters outside the alphabet, whitespace, wrong padding and non-zero trailing
// bits are all errors ("invalid base64").
Result<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::standard,
                           Padding padding = Padding::required);

}  // namespace ovra::base64
