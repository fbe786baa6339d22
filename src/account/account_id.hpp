#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ovra::account {

// An account id is 1 to 128 bytes of A-Z, a-z, 0-9, "-", "=" and "_": it names a folder and
// goes into keychain account names. The length is checked first. Error texts:
// "account id has an unexpected length: {bytes}",
// "account id contains an unexpected character: {'c' escaped as a character literal}".
Result<std::string> parse_account_id(std::string_view text);

// One character as a program's character literal shows it: '#', '\n', '\'', 'é', '\u{200b}'.
std::string quote_char(char32_t c);

}  // namespace ovra::account
