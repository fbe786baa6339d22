#include "common/json.hpp"

#include <gtest/gtest.h>

using namespace ovra::json;

namespace {

TEST(StrictJson, ErrorsNameTheProblemAndItsPosition) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"duplicate key", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {"duplicate on a later line", "{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
        {"duplicate deep inside", R"({"x":[{"k":1,"k":1}]})", "duplicate field `k` at line 1 column 16"},
        {"trailing text", R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"cut short", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_strict(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.want);
    }
    // A bad literal at the very end is a syntax error, not an early end of input.
    auto literal = parse_strict(R"({"a":tru})");
    ASSERT_FALSE(literal.has_value());
    EXPECT_EQ(literal.error().message.find("EOF"), std::string::npos) << literal.error().message;
}

// What failed to read may be a secret (a damaged keyring record, say), and these texts reach the
// page and the model: they give the reason and the position, never a byte of the input.
TEST(StrictJson, SyntaxErrorsQuoteNothingOfTheInput) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"control character in a string", "{\"token\": \"TOPSECRET\x01\"}",
         "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1 column 21"},
        {"control character in a key", "{\"TOPSECRET\x01\": 1}",
         "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; expected string literal at "
         "line 1 column 12"},
        {"invalid escape", R"({"token": "TOPSECRET\q"})",
         "invalid string: forbidden character after backslash at line 1 column 22"},
        {"invalid UTF-8", "{\"token\": \"TOPSECRET\xff\"}",
         "invalid string: ill-formed UTF-8 byte at line 1 column 21"},
        {"cut short inside a string", R"({"token": "TOPSECRET)",
         "invalid string: missing closing quote at line 1 column 20"},
        // The reader's excerpt of a bad literal reaches back over the string before it.
        {"bad literal after a string", R"(["TOPSECRET", nul])", "invalid literal at line 1 column 18"},
        {"number too large", R"({"pin": 1e99999})", "number out of range at line 1 column 15"},
        // A string that reads like the reader's own words must not change its verdict.
        {"string imitating the reader", "[\"TOPSECRET'; unexpected end of input\x01\"]",
         "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1 column 38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_strict(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.want);
        EXPECT_EQ(parsed.error().message.find("TOPSECRET"), std::string::npos);
    }
}

TEST(StrictJson, AcceptsTheSameKeyInDifferentObjects) {
    auto parsed = parse_strict(R"({"a":{"b":1},"b":{"b":2},"c":[{"b":3},{"b":4}]})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ((*parsed)["c"][1]["b"], 4);
    // The ordered reader checks duplicates too and keeps the file's order.
    auto ordered = parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(to_compact(*ordered), R"({"z":1,"a":2})");
    EXPECT_FALSE(parse_strict_ordered(R"({"z":1,"z":2})").has_value());
}

TEST(StrictJson, StoredFormIsTwoSpacesSortedAndWithoutTrailingNewline) {
    Json value = {{"b", 1}, {"a", {1, 2}}};
    EXPECT_EQ(to_pretty(value), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    // Invalid UTF-8 inside a string must not throw while saving.
    Json bad = std::string("x\xff");
    EXPECT_EQ(to_compact(bad), "\"x\xEF\xBF\xBD\"");
}

TEST(StrictJson, DecodingTexts) {
    EXPECT_EQ(missing_field("args"), "missing field `args`");
    EXPECT_EQ(unknown_variant("sse", {"stdio", "http"}), "unknown variant `sse`, expected `stdio` or `http`");
    EXPECT_EQ(unknown_variant("x", {"auto_approve", "ask", "disable"}),
              "unknown variant `x`, expected one of `auto_approve`, `ask`, `disable`");
    EXPECT_EQ(invalid_type(Json("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(invalid_type(Json(5), "a string"), "invalid type: integer `5`, expected a string");
}

}  // namespace
