/*
 * Table-driven check of parse_account_id: each case gives an input and either the exact error
 * message expected or an empty one for acceptance, and an accepted input must come back unchanged.
 * The cases pin the length limit of 1 to 128 bytes, the characters allowed, that length is judged
 * before characters, and how a rejected character is escaped in the message.
 */
#include "account/account_id.hpp"

#include <gtest/gtest.h>

namespace ovra::account {
namespace {

TEST(ParseAccountId, ChecksLengthInBytesBeforeCharacters) {
    // Two bytes form one character, so 100 copies make 200 bytes: the input is rejected for length
    // even though it holds only 100 characters.
    std::string e_acute = "\xC3\xA9";
    std::string hundred_e;
    for (int i = 0; i < 100; ++i) hundred_e += e_acute;
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"empty", "", "account id has an unexpected length: 0"},
        {"128 bytes", std::string(128, 'a'), ""},
        {"129 bytes", std::string(129, 'a'), "account id has an unexpected length: 129"},
        {"one non-ASCII letter", e_acute, "account id contains an unexpected character: '" + e_acute + "'"},
        {"100 non-ASCII letters are 200 bytes", hundred_e, "account id has an unexpected length: 200"},
        {"every allowed kind", "a=b-c_D9", ""},
        {"dot", "a.b", "account id contains an unexpected character: '.'"},
        {"blank", "a b", "account id contains an unexpected character: ' '"},
        {"first bad character wins", "ok#/", "account id contains an unexpected character: '#'"},
        {"slash cannot climb out of the folder", "../x", "account id contains an unexpected character: '.'"},
        {"newline escaped", "a\nb", "account id contains an unexpected character: '\\n'"},
        {"quote escaped", "a'b", "account id contains an unexpected character: '\\''"},
        {"backslash escaped", "a\\b", "account id contains an unexpected character: '\\\\'"},
        {"other control escaped", std::string("a\x1b", 2), "account id contains an unexpected character: '\\u{1b}'"},
        {"invisible character escaped", "a\xE2\x80\x8B", "account id contains an unexpected character: '\\u{200b}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = parse_account_id(c.input);
        if (c.error.empty()) {
            // ASSERT ends the whole test, not just this case, so later rows are not run after a
            // failure; the streamed message explains an unexpected rejection.
            ASSERT_TRUE(id.has_value()) << id.error().message;
            EXPECT_EQ(*id, c.input);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace ovra::account
