#include "account/account_id.hpp"

#include "common/debug_quote.hpp"
#include "common/utf8.hpp"

namespace ovra::account {
namespace {

constexpr std::size_t kMaxIdBytes = 128;

bool is_id_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '=' ||
           c == '_';
}

// Characters that would be invisible or would change how the rest of a line reads.
bool shown_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x300 && c <= 0x36f) ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

}  // namespace

std::string quote_char(char32_t c) {
    std::string out = "'";
    if (!utf8::append_escape(out, c, '\'', shown_escaped)) utf8::append_code_point(out, c);
    out += '\'';
    return out;
}

Result<std::string> parse_account_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdBytes) {
        return fail("account id has an unexpected length: " + std::to_string(text.size()));
    }
    // Text from a page is valid UTF-8; anything else shows its bad byte as U+FFFD.
    std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::to_valid_lossy(text);
    std::size_t index = 0;
    while (index < valid.size()) {
        char32_t c = utf8::decode_at(valid, index);
        if (!is_id_char(c)) return fail("account id contains an unexpected character: " + quote_char(c));
    }
    return std::string(text);
}

}  // namespace ovra::account
