/*
 * Tests for the hidden-character checks. contains_hidden_chars judges each code point in the
 * context of the one before it, so a variation selector is hidden unless something before it can
 * present it. json_contains_hidden_chars looks at object keys and string values at any depth.
 * rewrite_hidden_chars_in_json sends only the affected strings through a caller's transform and
 * merges keys that collide in key order. strip_invisible_tags removes far less than
 * contains_hidden_chars flags. The local strip_all helper builds a full strip from
 * for_each_code_point and is_hidden_at.
 */
#include "tools/sanitize/hidden_chars.hpp"
#include "tools/error/tool_error.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

using json::Json;
using sanitize::contains_hidden_chars;
using sanitize::json_contains_hidden_chars;
using sanitize::rewrite_hidden_chars_in_json;

// Joiners, directional marks and line separators pass. FE0D and the supplementary selectors are
// hidden wherever they appear. FE0E and FE0F are hidden only at the start of the text or after
// another selector.
TEST(HiddenChars, ContainsHiddenCharsAppliesTheSelectorContextRule) {
    struct Case {
        const char* name;
        std::string text;
        bool hidden;
    };
    const Case cases[] = {
        {"zero width space", "a\u200Bb", true},
        {"zero width joiner is allowed", "a\u200Db", false},
        {"non-joiner is allowed", "a\u200Cb", false},
        {"directional marks are allowed", "a\u200E\u200Fb", false},
        {"line separators are allowed", "a\u2028\u2029b", false},
        {"U+2065 is not hidden", "a\u2065b", false},
        {"soft hyphen", "co\u00ADop", true},
        {"bidi override", "abc\u202Edef", true},
        {"bidi isolate", "x\u2069", true},
        {"byte order mark", "\uFEFFx", true},
        {"hangul filler", "\u3164", true},
        {"tag character", "abc\U000E0041", true},
        {"FE0D anywhere", "a\uFE0D", true},
        {"supplementary selector anywhere", "a\U000E0100", true},
        {"FE0F alone", "\uFE0F", true},
        {"FE0F at the start", "\uFE0Fabc", true},
        {"FE0F after FE0E", "a\uFE0E\uFE0F", true},
        {"FE0F after a smiley", "\u263A\uFE0F", false},
        {"FE0E after a letter", "A\uFE0E", false},
        {"plain text", "hello, world", false},
        {"empty", "", false},
    };
    // SCOPED_TRACE tags any failure in the loop with the row's name, so one failing case does not
    // hide behind the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contains_hidden_chars(c.text), c.hidden);
    }
}

// Undecodable bytes are passed over rather than flagged, so input that is not valid UTF-8 never
// counts as hidden text.
TEST(HiddenChars, InvalidUtf8IsNeverHidden) {
    EXPECT_FALSE(
        contains_hidden_chars(std::string("a\xFF\xFE"
                                          "b")));
    // An invalid byte stands in for a code point, so a selector after it presents that byte.
    EXPECT_FALSE(contains_hidden_chars(std::string("\xFF\uFE0F")));
}

// Only strings are inspected, including object keys. Numbers, booleans, null and a bare scalar
// root never count.
TEST(HiddenChars, JsonContainsHiddenCharsLooksAtKeysValuesAndDepth) {
    EXPECT_FALSE(json_contains_hidden_chars(Json::parse(R"({"a": [1, true, null]})")));
    EXPECT_TRUE(json_contains_hidden_chars(Json{{"a", Json::array({"ok", "ok\u2066"})}}));
    EXPECT_TRUE(json_contains_hidden_chars(Json{{"key\u200B", 1}}));
    // A tag character three arrays deep is still found, so the walk reaches nested arrays at every
    // level used here.
    EXPECT_TRUE(json_contains_hidden_chars(Json::array({Json::array({Json::array({"\U000E0001"})})})));
    EXPECT_FALSE(json_contains_hidden_chars(Json(42)));
}

// Drops every code point that is_hidden_at flags and copies the original bytes of each kept one.
// This makes it a full strip, unlike strip_invisible_tags.
std::string strip_all(std::string_view text) {
    std::string out;
    std::optional<char32_t> previous;
    sanitize::for_each_code_point(text, [&](const sanitize::CodePoint& c) {
        if (!sanitize::is_hidden_at(previous, c.value)) out.append(c.bytes);
        previous = c.value;
    });
    return out;
}

// When removing a hidden character turns two keys into the same text, only one member survives. It
// is the one that comes later in the object's key order, whichever of the two was written first.
TEST(HiddenChars, RewrittenKeysCollideInKeyOrder) {
    struct Case {
        const char* name;
        Json input;
        Json want;
    };
    const Case cases[] = {
        {"hidden key alone", Json{{"x\u200B", 1}}, Json{{"x", 1}}},
        // "x" sorts before "x\u200B", so the member whose key held the hidden character comes
        // later and its value wins.
        {"hidden key wins over plain", Json{{"x\u200B", 1}, {"x", 2}}, Json{{"x", 1}}},
        {"plain key loses either way", Json{{"x", 1}, {"x\u200B", 2}}, Json{{"x", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is copied because the rewrite changes its argument in place.
        Json value = c.input;
        rewrite_hidden_chars_in_json(value, strip_all);
        EXPECT_EQ(value, c.want);
    }
}

// The transform runs once per string that holds hidden characters. Numbers, booleans and clean
// strings are left alone, even inside five nested arrays.
TEST(HiddenChars, RewriteReachesEveryLevelAndOnlyCallsTheTransformWhenNeeded) {
    Json value = Json::parse(R"({"n": 5, "flag": true, "plain": "text",
                                 "deep": [[[[["a\u200Bb", 7]]]], "c\u2060d"]})");
    int calls = 0;
    rewrite_hidden_chars_in_json(value, [&](std::string_view text) {
        ++calls;
        return strip_all(text);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(value, Json::parse(R"({"n": 5, "flag": true, "plain": "text", "deep": [[[[["ab", 7]]]], "cd"]})"));
}

// Only tag characters and selectors with nothing to present are removed. Zero width spaces and
// bidi controls that contains_hidden_chars flags are kept, and invalid bytes are copied as they
// are.
TEST(HiddenChars, StripInvisibleTagsDropsOnlyTagsAndOrphanedSelectors) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"tag characters", "abc\U000E0041\U000E0042", "abc"},
        {"zero width space stays", "a\u200Bb", "a\u200Bb"},
        {"bidi control stays", "a\u202Eb", "a\u202Eb"},
        {"selector after a letter stays", "A\uFE0F", "A\uFE0F"},
        {"selector at the start goes", "\uFE0Fa", "a"},
        {"second selector goes", "A\uFE0F\uFE0F", "A\uFE0F"},
        {"FE0D goes", "A\uFE0D", "A"},
        // The dropped selector still counts as the previous code point.
        {"selector after a dropped selector goes", "A\uFE0D\uFE0F", "A"},
        {"supplementary selector goes", "x\U000E0100y", "xy"},
        {"invalid bytes are copied",
         std::string("a\xFF"
                     "b"),
         std::string("a\xFF"
                     "b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strip_invisible_tags(c.text), c.want);
    }
}

}  // namespace
}  // namespace ovra::tools
