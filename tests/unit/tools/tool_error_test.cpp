/*
 * Pins down how tool errors are rendered and shortened. Each ToolError and ConnectionError kind
 * must write a fixed message and a short label, and for kinds that carry text, the part before
 * that text is what callers reserve when truncating. truncate_tool_error keeps text plus reserve
 * within 32000 bytes by keeping a head and a tail around kToolErrorTruncatedMarker, and it cuts
 * only between UTF-8 characters. It also strips tag characters before measuring, as
 * clean_tool_error does for a whole error.
 */
#include "tools/error/tool_error.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace ovra::tools {
namespace {

TEST(ToolErrors, MessagesAndLabels) {
    struct Case {
        ToolError error;
        std::string message;
        std::string label;
    };
    const Case cases[] = {
        {ToolError::unknown_connector("x"), "unknown connector: x", "unknown connector"},
        {ToolError::unknown_tool("t"), "unknown tool: t", "unknown tool"},
        {ToolError::access_denied("no"), "access denied: no", "access denied"},
        {ToolError::invalid_input("bad"), "invalid input: bad", "invalid input"},
        {ToolError::not_authenticated(), "connector not authenticated", "not authenticated"},
        {ToolError::connector_disabled(), "connector disabled", "connector disabled"},
        {ToolError::not_ready("Not connected"), "connector is not ready: Not connected", "not ready"},
        {ToolError::retired(), "connector is no longer registered", "retired"},
        {ToolError::tool_disabled(), "tool disabled", "tool disabled"},
        {ToolError::not_approved(), "tool call not approved", "not approved"},
        {ToolError::unreachable("host"), "could not reach host", "unreachable"},
        {ToolError::execution_failed("boom"), "execution failed: boom", "execution failed"},
    };
    // For "unknown connector: x" the message is 20 bytes and the text 1, so the reserve is 19, the
    // length of "unknown connector: "; kinds built with no argument, such as retired(), reserve 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(write_tool_error(c.error), c.message);
        EXPECT_EQ(tool_error_label(c.error), c.label);
        // The reserve the pipeline passes is exactly the part of the message before the text.
        EXPECT_EQ(tool_error_prefix_bytes(c.error.kind),
                  c.error.carries_text() ? c.message.size() - c.error.text.size() : 0u);
    }
}

// Auth failures and wrapped tool errors are written and labelled by their own tables, so
// from_tool(not_approved()) reads exactly like the ToolError itself; failed() prints its text as
// is, with the label "failed".
TEST(ToolErrors, ConnectionErrorsGoThroughTheirInnerTables) {
    struct Case {
        ConnectionError error;
        std::string message;
        std::string label;
    };
    const Case cases[] = {
        {ConnectionError::unknown_connector("x"), "unknown connector: x", "unknown connector"},
        {ConnectionError::nothing_to_connect("echo"), "echo has no credentials to obtain and no session to open",
         "nothing to connect"},
        {ConnectionError::nothing_to_forget("bash"), "bash has no credentials to forget", "nothing to forget"},
        {ConnectionError::from_auth(AuthFailure::cancelled()), "authentication cancelled", "cancelled"},
        {ConnectionError::from_auth(AuthFailure::not_configured()), "credentials not configured", "requires setup"},
        {ConnectionError::from_auth(AuthFailure::refresh_failed("401")), "token expired and refresh failed: 401",
         "token refresh failed"},
        {ConnectionError::from_auth(AuthFailure::failed("denied")), "authentication failed: denied",
         "authentication failed"},
        {ConnectionError::from_tool(ToolError::not_approved()), "tool call not approved", "not approved"},
        {ConnectionError::failed("A connection or configuration change is already in progress for this connector"),
         "A connection or configuration change is already in progress for this connector", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(write_connection_error(c.error), c.message);
        EXPECT_EQ(connection_error_label(c.error), c.label);
    }
}

TEST(ToolErrors, TruncationKeepsPrefixPlusTextWithinTheLimit) {
    // The expected sizes below subtract these 96 bytes, so the marker length is pinned first.
    ASSERT_EQ(kToolErrorTruncatedMarker.size(), 96u);
    struct Case {
        const char* name;
        std::size_t reserve;
        std::size_t length;
        bool cut;
    };
    // With reserve 19, 31981 bytes of text fill the 32000 limit exactly and pass unchanged; one
    // byte more forces a cut.
    const Case cases[] = {
        {"exactly the room", 19, 32000 - 19, false},
        {"one byte more", 19, 32000 - 19 + 1, true},
        {"no prefix, at the limit", 0, 32000, false},
        {"no prefix, one more", 0, 32001, true},
        {"long text", 16, 40000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(c.length, 'e');
        std::string out = truncate_tool_error(text, c.reserve);
        if (!c.cut) {
            EXPECT_EQ(out, text);
            continue;
        }
        // Worked for reserve 16: budget 31888, tail 7972, head 23916, output 23916 + 96 + 7972 =
        // 31984, and 31984 + 16 = 32000.
        std::size_t budget = 31904 - c.reserve;
        std::size_t tail = budget / 4;
        std::size_t head = budget - tail;
        EXPECT_EQ(out.size(), head + 96 + tail);
        EXPECT_LE(out.size() + c.reserve, 32000u);
        EXPECT_EQ(out.substr(head, 96), kToolErrorTruncatedMarker);
    }
}

TEST(ToolErrors, TruncationCutsOnlyBetweenCharacters) {
    // Three-byte characters put both cut points inside a character.
    std::string text;
    while (text.size() < 40000) text += "\u20AC";
    // The loop stops at 13334 three-byte characters, 40002 bytes in all.
    std::string out = truncate_tool_error(text, 15);
    EXPECT_TRUE(utf8::is_valid(out));
    std::size_t budget = 31904 - 15;
    auto marker = out.find(kToolErrorTruncatedMarker);
    ASSERT_NE(marker, std::string::npos);
    std::size_t head = marker;
    std::size_t tail = out.size() - marker - 96;
    // Budget 31889 allows a tail of at most 7972 and a head of at most 23917; rounding each down
    // to whole characters gives 23916 and 7971, and 23916 + 7971 + 6 = 31893 exceeds 31889.
    EXPECT_LE(head, budget - budget / 4);
    EXPECT_LE(tail, budget / 4);
    EXPECT_EQ(head % 3, 0u);
    EXPECT_EQ(tail % 3, 0u);
    EXPECT_GT(head + tail + 6, budget);  // nothing more than the two partial characters was lost
}

TEST(ToolErrors, TruncationCleansBeforeMeasuring) {
    // Tag characters do not count against the limit once removed.
    std::string text = std::string(31981, 'a') + "\U000E0041\U000E0042";
    // Each tag character is four bytes, so the raw text is 31989 bytes and would be cut with
    // reserve 19; with the tags gone, 31981 + 19 is exactly 32000 and nothing is cut.
    EXPECT_EQ(truncate_tool_error(text, 19), std::string(31981, 'a'));
    ToolError cleaned = clean_tool_error(ToolError::execution_failed("bad\U000E0041"));
    EXPECT_EQ(write_tool_error(cleaned), "execution failed: bad");
    // A kind with no text comes back equal to itself.
    EXPECT_EQ(clean_tool_error(ToolError::not_approved()), ToolError::not_approved());
}

}  // namespace
}  // namespace ovra::tools
