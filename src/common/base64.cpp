/*
 * Encodes bytes as base64 in the standard or URL-safe alphabet and decodes them back strictly.
 * encode packs every three bytes into 24 bits and writes four 6-bit indexes, with two or three
 * characters, plus optional '=', for a trailing one or two bytes. decode builds one reverse table
 * per alphabet, checks the padding against the Padding mode, then shifts 6 bits at a time into an
 * accumulator and writes a byte whenever eight are available.
 */
#include "common/base64.hpp"

#include <array>

namespace ovra::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its index in the alphabet and every other byte to -1, so decode can reject a
// foreign character with one lookup.
std::array<int, 256> reverse_table(std::string_view chars) {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
    return table;
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
    std::string_view chars = alphabet == Alphabet::standard ? kStandard : kUrlSafe;
    std::string out;
    // Reserves four characters per started group of three bytes: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += chars[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte, e.g. 'M' (0x4D), gives "TQ", then "==" when padding is on.
    if (rest == 1) {
        unsigned v = b(i) << 16;
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    static const auto standard = reverse_table(kStandard);
    static const auto url_safe = reverse_table(kUrlSafe);
    const auto& table = alphabet == Alphabet::standard ? standard : url_safe;

    std::size_t pad_count = 0;
    while (pad_count < 2 && pad_count < text.size() && text[text.size() - 1 - pad_count] == '=') ++pad_count;
    std::string_view body = text.substr(0, text.size() - pad_count);
    if (pad_count > 0 && padding == Padding::none) return fail("invalid base64");
    if (pad_count > 0 && text.size() % 4 != 0) return fail("invalid base64");
    if (pad_count == 0 && padding == Padding::required && text.size() % 4 != 0) return fail("invalid base64");
    // A body of length 4n+1 ends with a single character, only 6 bits, which is too few for a
    // byte.
    if (body.size() % 4 == 1) return fail("invalid base64");

    std::string out;
    out.reserve(body.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return fail("invalid base64");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, or two different texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid base64");
    return out;
}

}  // namespace ovra::base64
