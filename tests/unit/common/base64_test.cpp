/*
 * Tests base64 encoding and strict decoding in the standard and URL-safe alphabets, with padding
 * required, optional or refused. Decoding failures all report the same "invalid base64" text.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

using namespace ovra::base64;

namespace {

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
    EXPECT_EQ(encode(""), "");
    // Each three bytes become four characters. One leftover byte gives two characters plus "==",
    // and two give three plus "=".
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foo"), "Zm9v");
    // These two bytes encode to the characters where the alphabets differ, so the standard and
    // URL-safe outputs can be told apart.
    EXPECT_EQ(encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(encode("\xfb\xff", Alphabet::url_safe, false), "-_8");
}

TEST(Base64, DecodesStrictly) {
    struct Case {
        const char* name;
        std::string text;
        Alphabet alphabet;
        Padding padding;
        bool ok;
        std::string want;
    };
    // Decoding accepts only the exact form. It refuses whitespace, characters from the other
    // alphabet, missing or forbidden padding, padding before the end or in excess, and a single
    // trailing character. "Zh==" fails because its last character leaves non-zero bits that "Zg=="
    // does not.
    const Case cases[] = {
        {"padded", "Zm8=", Alphabet::standard, Padding::required, true, "fo"},
        {"empty", "", Alphabet::standard, Padding::required, true, ""},
        {"missing padding", "Zm8", Alphabet::standard, Padding::required, false, ""},
        {"padding refused", "Zm8=", Alphabet::url_safe, Padding::none, false, ""},
        {"unpadded url-safe", "-_8", Alphabet::url_safe, Padding::none, true, "\xfb\xff"},
        {"optional either way", "Zg", Alphabet::standard, Padding::optional, true, "f"},
        {"url char in standard", "-_8=", Alphabet::standard, Padding::required, false, ""},
        {"standard char in url-safe", "+/8", Alphabet::url_safe, Padding::none, false, ""},
        {"trailing newline", "Zm9v\n", Alphabet::standard, Padding::required, false, ""},
        {"inner space", "Zm 9v", Alphabet::standard, Padding::optional, false, ""},
        {"non-zero leftover bits", "Zh==", Alphabet::standard, Padding::required, false, ""},
        {"padding in the middle", "Zg==Zm9v", Alphabet::standard, Padding::required, false, ""},
        {"too much padding", "Zg===", Alphabet::standard, Padding::required, false, ""},
        {"one stray char", "Zm9vZ", Alphabet::standard, Padding::optional, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode(c.text, c.alphabet, c.padding);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok)
            EXPECT_EQ(*got, c.want);
        else
            EXPECT_EQ(got.error().message, "invalid base64");
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0 to 3 cover every remainder modulo three, and 255 and 256 cover every byte value.
    for (std::size_t len : {0u, 1u, 2u, 3u, 255u, 256u}) {
        auto part = all.substr(0, len);
        EXPECT_EQ(*decode(encode(part)), part);
        EXPECT_EQ(*decode(encode(part, Alphabet::url_safe, false), Alphabet::url_safe, Padding::none), part);
    }
}

}  // namespace
