/*
 * Checks the UTF-8 helpers against one fixed string holding a 1-, 2-, 3- and 4-byte character. The
 * tests cover boundary queries and cuts, validity checks, lossy repair, and the quoting used for
 * readable debug output. Each case runs under SCOPED_TRACE so a failure names the position or
 * case.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

using namespace ovra::utf8;

namespace {

// "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes)
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(Utf8, BoundariesAndCutsNeverSplitACharacter) {
    // The string is 10 bytes (1+2+3+4), so there are 11 positions. A boundary sits at 0, 1, 3, 6
    // and 10: the start of each character and the end.
    const bool boundaries[] = {true, true, false, true, false, false, true, false, false, false, true};
    for (std::size_t i = 0; i <= kMixed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(is_char_boundary(kMixed, i), boundaries[i]);
        EXPECT_TRUE(is_char_boundary(kMixed, floor_char_boundary(kMixed, i)));
        EXPECT_LE(floor_char_boundary(kMixed, i), i);
        EXPECT_GE(ceil_char_boundary(kMixed, i), i);
        // Truncating at any position, even mid-character, must still yield valid UTF-8, so
        // truncate has to drop back to a boundary.
        EXPECT_TRUE(is_valid(truncate(kMixed, i)));
    }
    // Position 5 lies inside the 3-byte character starting at 3, so the cut falls back to 3 and
    // keeps only "a" and "é".
    EXPECT_EQ(truncate(kMixed, 5), "a\xC3\xA9");
    EXPECT_EQ(truncate(kMixed, 100), kMixed);
    // 7 is inside the 4-byte character starting at 6, so the ceiling is its end, 10.
    EXPECT_EQ(ceil_char_boundary(kMixed, 7), kMixed.size());
    EXPECT_EQ(char_count(kMixed), 4u);
}

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // R is the 3-byte replacement character. The expectations below replace each rejected byte on
    // its own, so a bad 4-byte sequence becomes four R.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"mixed", kMixed, true, kMixed},
        {"lone continuation",
         "a\x80"
         "b",
         false, "a" + R + "b"},
        {"overlong slash", "\xC0\xAF", false, R + R},
        {"surrogate", "\xED\xA0\x80", false, R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
        {"cut at the end", "x\xE2\x82", false, "x" + R + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid(c.bytes), c.valid);
        EXPECT_EQ(to_valid_lossy(c.bytes), c.lossy);
        // The repaired output must itself pass is_valid, so no replacement path may leave a stray
        // byte.
        EXPECT_TRUE(is_valid(to_valid_lossy(c.bytes)));
    }
}

TEST(Utf8, DebugQuoteEscapesWhatAReaderCannotSee) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"/usr/bin/npx", "\"/usr/bin/npx\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nline\r", "\"tab\\there\\nline\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
        {"\xE2\x82", "\"\\xe2\\x82\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.bytes), c.want);
}

}  // namespace
