/*
 * Tests retain_tool_result, read_saved_result, complete_pending_file and
 * register_pending_file_read against a ResultStore reset to an active session for each test.
 * Results up to 32000 compact bytes come back unchanged, while larger ones are cut to exactly
 * 32000 bytes of head, notice, tail and a saved line, and the full compact text is kept under a
 * 36-character result_id for paging. Pages are read by offset and limit on UTF-8 boundaries, the
 * oldest entries are evicted when capacity runs out, and references stop working once the session
 * changes. Pending file reads reserve an id that can be completed exactly once with a converted
 * value.
 */
#include "tools/result_store/result_store.hpp"
#include "common/utf8.hpp"
#include "tools/result_reader/result_reader.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ovra::tools {
namespace {

using json::Json;

// Prefixes that the tests search for in cut text: the truncation notice, the saved-result line and
// the marker for error results.
constexpr std::string_view kNoticeStart =
    "\n\n[Tool result truncated. Read omitted output with tool_results__read: result_id=";
constexpr std::string_view kSavedStart = "\n[Ovra saved tool result: result_id=";
constexpr std::string_view kErrorMarker = "[MCP isError=true: the tool reported an error.]\n";

// A JSON string value whose compact form is exactly `bytes` long (two bytes of quotes).
Json string_of_compact_size(std::size_t bytes, char fill = 'a') {
    // `bytes` must be at least 2; for example, 32000 gives 31998 fill characters plus the two
    // quotes.
    return Json(std::string(bytes - 2, fill));
}

class ResultStoreTest : public ::testing::Test {
protected:
    // Reset with active = true, so store.session() is a live session in every test.
    ResultStoreTest() : store(kResultStoreCapacity) { reset_result_store(store, true); }

    // Takes the last "result_id=" and reads up to the next ';', where 10 is the length of that
    // prefix; on "...result_id=X; reader=..." it yields X.
    std::string result_id_of(const std::string& answer) {
        auto at = answer.rfind("result_id=");
        auto end = answer.find(';', at);
        return answer.substr(at + 10, end - at - 10);
    }
    ToolResult read(Json input) { return read_saved_result(store, store.session(), input); }

    ResultStore store;
};

TEST_F(ResultStoreTest, CutsAboveTheLimitWithHeadNoticeTailAndSavedLine) {
    // A result of exactly the limit passes through unchanged and nothing is saved; one byte more
    // triggers the cut below.
    auto exact = retain_tool_result(store, store.session(), "bash", string_of_compact_size(32000));
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, string_of_compact_size(32000));
    EXPECT_TRUE(store.lock()->entries.empty());

    Json big = string_of_compact_size(32001);
    auto cut = retain_tool_result(store, store.session(), "bash", big);
    ASSERT_TRUE(cut && cut->is_string());
    std::string text = cut->get<std::string>();
    EXPECT_EQ(text.size(), 32000u);
    auto notice_at = text.find(kNoticeStart);
    auto saved_at = text.find(kSavedStart);
    ASSERT_NE(notice_at, std::string::npos);
    ASSERT_NE(saved_at, std::string::npos);
    std::string id = result_id_of(text);
    EXPECT_EQ(id.size(), 36u);
    std::string saved_line = "\n[Ovra saved tool result: result_id=" + id + "; reader=tool_results__read]";
    EXPECT_TRUE(text.ends_with(saved_line));
    // Head and tail split what is left 3:1, taken from the start and end of the compact text.
    std::string full = json::to_compact(big);
    // Just past the "]\n\n" that closes the notice.
    std::size_t notice_end = text.find("]\n\n", notice_at) + 3;
    std::size_t reserve = saved_line.size() + (notice_end - notice_at);
    // Tail gets a quarter of what is left after the reserve, rounded down, and the head gets the
    // rest; with a reserve of 200, 31800 remain, so the tail is 7950 and the head is 23850.
    std::size_t tail = (32000 - reserve) / 4;
    EXPECT_EQ(text.substr(0, notice_at), full.substr(0, 32000 - reserve - tail));
    EXPECT_EQ(text.substr(notice_end, tail), full.substr(full.size() - tail));
    auto contents = store.lock();
    ASSERT_EQ(contents->entries.size(), 1u);
    // The store keeps the whole compact text, 32001 bytes, and counts exactly that much as used.
    EXPECT_EQ(contents->entries[0].text, full);
    EXPECT_EQ(contents->used, full.size());
}

TEST_F(ResultStoreTest, ErrorResultsCarryTheMarkerAfterTheNotice) {
    Json value = {{"isError", true},
                  {"content", Json::array({Json{{"type", "text"}, {"text", std::string(40000, 'e')}}})}};
    auto cut = retain_tool_result(store, store.session(), "mcp-a", value);
    ASSERT_TRUE(cut);
    std::string text = cut->get<std::string>();
    EXPECT_EQ(text.size(), 32000u);
    auto marker_at = text.find(kErrorMarker);
    ASSERT_NE(marker_at, std::string::npos);
    // The marker sits right after the notice's closing "]\n\n" and before the saved line.
    EXPECT_EQ(text.substr(marker_at - 3, 3), "]\n\n");
    EXPECT_LT(marker_at, text.find(kSavedStart));
}

TEST_F(ResultStoreTest, McpResultsAreShownMinifiedAndWithoutRepeatedStructuredContent) {
    // The text item repeats structuredContent as pretty JSON; minified it equals the compact
    // form, so structuredContent goes and what is left fits.
    Json structured = {{"rows", std::string(20000, 'r')}};
    std::string pretty = "{\n  \"rows\": \"" + std::string(20000, 'r') + "\"\n}";
    Json value = {{"content", Json::array({Json{{"type", "text"}, {"text", pretty}}})},
                  {"structuredContent", structured}};
    // Checked up front, so a result that fits afterwards shows the minifying step made the
    // difference.
    ASSERT_GT(json::to_compact(value).size(), 32000u);
    auto shown = retain_tool_result(store, store.session(), "mcp-a", value);
    ASSERT_TRUE(shown && shown->is_string());
    Json parsed = Json::parse(shown->get<std::string>());
    EXPECT_FALSE(parsed.contains("structuredContent"));
    EXPECT_EQ(parsed["content"][0]["text"], json::to_compact(structured));
    // Nothing was saved because nothing was cut.
    EXPECT_TRUE(store.lock()->entries.empty());

    // Only MCP connectors get this treatment.
    auto other = retain_tool_result(store, store.session(), "bash", value);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get<std::string>().find(kNoticeStart), std::string::npos);
}

// A 50000-byte result cannot fit in a 40000-byte store, so it is still cut but gets a different
// notice with no id, and nothing is stored.
TEST_F(ResultStoreTest, TooLargeForTheStoreIsCutButNotSaved) {
    ResultStore small(40000);
    reset_result_store(small, true);
    auto cut = retain_tool_result(small, small.session(), "bash", string_of_compact_size(50000));
    ASSERT_TRUE(cut);
    std::string text = cut->get<std::string>();
    EXPECT_NE(text.find("[Tool result truncated; too large to retain for paging."), std::string::npos);
    EXPECT_EQ(text.find("result_id="), std::string::npos);
    EXPECT_TRUE(small.lock()->entries.empty());
}

// With a capacity of 100000, the third 40000-byte entry would bring usage to 120000, so 'a' is
// evicted, leaving b and c with 80000 bytes used.
TEST_F(ResultStoreTest, OldestResultsAreEvictedToMakeRoom) {
    ResultStore small(100000);
    reset_result_store(small, true);
    std::vector<std::string> ids;
    for (char c : {'a', 'b', 'c'}) {
        auto cut = retain_tool_result(small, small.session(), "bash", string_of_compact_size(40000, c));
        ids.push_back(result_id_of(cut->get<std::string>()));
    }
    auto contents = small.lock();
    ASSERT_EQ(contents->entries.size(), 2u);
    EXPECT_EQ(contents->entries[0].result_id, ids[1]);
    EXPECT_EQ(contents->used, 80000u);
}

TEST_F(ResultStoreTest, PagesStopAtCharacterBoundaries) {
    // Saved text: a quote, 20000 'x', then three-byte characters, then a quote.
    std::string body = std::string(20000, 'x');
    for (int i = 0; i < 5000; ++i) body += "\u20AC";
    auto cut = retain_tool_result(store, store.session(), "bash", Json(body));
    std::string id = result_id_of(cut->get<std::string>());
    std::string saved = json::to_compact(Json(body));
    // The saved text is 1 + 20000 + 15000 + 1 = 35002 bytes; characters start at 20001, 20004 and
    // so on, so 20002 is inside one.
    std::size_t total = saved.size();

    auto header_of = [](const std::string& page) { return Json::parse(page.substr(0, page.find('\n'))); };
    auto content_of = [](const std::string& page) { return page.substr(page.find('\n') + 1); };

    struct Case {
        const char* name;
        Json input;
        std::string error;  // empty: succeeds
        std::size_t offset;
        std::size_t end;
    };
    const Case cases[] = {
        {"defaults read one page", Json{{"result_id", id}}, "", 0, 16000},
        {"limits above a page are capped", Json{{"result_id", id}, {"offset", 0}, {"limit", 20000}}, "", 0, 16000},
        // 20001 + 3k is where a character starts; 16000 past it ends inside one and moves back.
        {"end moves back to a boundary", Json{{"result_id", id}, {"offset", 20001}, {"limit", 16000}}, "", 20001,
         20001 + 15999},
        {"offset at the end is an empty last page", Json{{"result_id", id}, {"offset", total}}, "", total, total},
        {"offset inside a character", Json{{"result_id", id}, {"offset", 20002}},
         "offset must be a UTF-8 character boundary within the saved output", 0, 0},
        {"offset past the end", Json{{"result_id", id}, {"offset", total + 1}},
         "offset must be a UTF-8 character boundary within the saved output", 0, 0},
        {"limit smaller than the next character", Json{{"result_id", id}, {"offset", 20001}, {"limit", 1}},
         "limit is too small to include the next UTF-8 character", 0, 0},
        {"zero limit", Json{{"result_id", id}, {"limit", 0}}, "limit must be greater than zero bytes", 0, 0},
        {"negative offset", Json{{"result_id", id}, {"offset", -1}}, "offset must be a nonnegative integer", 0, 0},
        {"null limit", Json{{"result_id", id}, {"limit", nullptr}}, "limit must be a nonnegative integer", 0, 0},
        {"fractional limit", Json{{"result_id", id}, {"limit", 1.5}}, "limit must be a nonnegative integer", 0, 0},
        {"no id", Json{{"offset", 0}}, "result_id is required", 0, 0},
        {"unknown id", Json{{"result_id", "nope"}},
         "Saved tool result expired or is unavailable. Use a narrower read-only source query; do not repeat a write "
         "operation.",
         0, 0},
    };
    // SCOPED_TRACE labels any failure with the case name. Error cases check only the message,
    // which carries the "invalid input: " prefix. Successful cases parse the first line as the
    // header and compare the rest with the slice of the saved text; next_offset is null once the
    // page reaches the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = read(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(page);
            EXPECT_EQ(write_tool_error(page.error()), "invalid input: " + c.error);
            continue;
        }
        ASSERT_TRUE(page) << write_tool_error(page.error());
        std::string text = page->get<std::string>();
        Json header = header_of(text);
        EXPECT_EQ(header["offset"], c.offset);
        EXPECT_EQ(header["total_bytes"], total);
        EXPECT_EQ(header["result_id"], id);
        EXPECT_EQ(header["next_offset"], c.end < total ? Json(c.end) : Json(nullptr));
        EXPECT_EQ(content_of(text), saved.substr(c.offset, c.end - c.offset));
        EXPECT_TRUE(utf8::is_valid(content_of(text)));
    }
    // Key order of the header is part of the page's format.
    EXPECT_TRUE(read(Json{{"result_id", id}})
                    ->get<std::string>()
                    .starts_with("{\"next_offset\":16000,\"offset\":0,\"result_id\":\"" + id + "\",\"total_bytes\":"));
}

// After a reset, the old session number gets the expired-session message, while the new session
// simply does not know the id. A reset with active = false makes even a small result fail with
// that same message.
TEST_F(ResultStoreTest, ReferencesExpireWithTheSession) {
    std::uint64_t session = store.session();
    auto cut = retain_tool_result(store, session, "bash", string_of_compact_size(40000));
    std::string id = result_id_of(cut->get<std::string>());
    reset_result_store(store, true);
    std::string expired =
        "invalid input: Tool result belongs to an expired account session. Do not repeat a write "
        "to recover its output.";
    auto old_session = read_saved_result(store, session, Json{{"result_id", id}});
    ASSERT_FALSE(old_session);
    EXPECT_EQ(write_tool_error(old_session.error()), expired);
    auto new_session = read_saved_result(store, store.session(), Json{{"result_id", id}});
    ASSERT_FALSE(new_session);
    EXPECT_NE(write_tool_error(new_session.error()).find("expired or is unavailable"), std::string::npos);
    reset_result_store(store, false);
    auto signed_out = retain_tool_result(store, store.session(), "bash", Json("small"));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(write_tool_error(signed_out.error()), expired);
}

// The holder is destroyed by the exception, and the store then opens the next session: the session
// number goes up by one, entries and usage are cleared, and the 12345 change is not kept.
TEST_F(ResultStoreTest, AFailedHolderStartsAFreshSession) {
    auto cut = retain_tool_result(store, store.session(), "bash", string_of_compact_size(40000));
    std::uint64_t before = store.session();
    try {
        auto contents = store.lock();
        contents->used = 12345;  // half-way change
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto contents = store.lock();
    EXPECT_EQ(contents->session, before + 1);
    EXPECT_TRUE(contents->entries.empty());
    EXPECT_EQ(contents->used, 0u);
    EXPECT_TRUE(contents->active);
}

TEST_F(ResultStoreTest, PendingFilesAreCompletedOnce) {
    std::uint64_t session = store.session();
    // Reserves an id before any value exists; reading it now fails until completion.
    auto pending = register_pending_file_read(store, "filesystem", Json{{"type", "ovra_file"}, {"path", "/a.pdf"}});
    ASSERT_TRUE(pending);
    std::string id = (*pending)["result_id"];
    auto early = read(Json{{"result_id", id}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text, "File conversion has not completed.");

    struct Case {
        const char* name;
        Json input;
        std::string error;
    };
    // Refused completions: a missing value, a value that is itself a file request, and a string of
    // 8,388,607 bytes.
    const Case refused[] = {
        {"no value", Json{{"result_id", id}}, "value is required"},
        {"a file again", Json{{"result_id", id}, {"value", Json{{"type", "ovra_file"}}}},
         "Invalid converted file result."},
        {"too large", Json{{"result_id", id}, {"value", std::string(8'388'607, 'v')}},
         "Invalid converted file result."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto done = complete_pending_file(store, session, c.input);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, c.error);
    }

    // A small converted value comes back as given and is not kept, so usage stays 0. The second
    // completion then finds the id gone.
    auto converted = complete_pending_file(store, session, Json{{"result_id", id}, {"value", "converted text"}});
    ASSERT_TRUE(converted) << write_tool_error(converted.error());
    EXPECT_EQ(*converted, Json("converted text"));
    EXPECT_EQ(store.lock()->used, 0u);
    auto again = complete_pending_file(store, session, Json{{"result_id", id}, {"value", "converted text"}});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().text.find("expired or is unavailable"), std::string::npos);

    // A saved result that is not pending cannot be completed.
    auto cut = retain_tool_result(store, session, "bash", string_of_compact_size(40000));
    auto not_pending =
        complete_pending_file(store, session, Json{{"result_id", result_id_of(cut->get<std::string>())}, {"value", 1}});
    ASSERT_FALSE(not_pending);
    EXPECT_EQ(not_pending.error().text, "Not a pending file read.");
}

TEST_F(ResultStoreTest, ConvertedImagesComeBackUnchangedAndLargeTextIsRetained) {
    std::uint64_t session = store.session();
    std::string first = (*register_pending_file_read(store, "filesystem", Json::object()))["result_id"];
    std::string second = (*register_pending_file_read(store, "filesystem", Json::object()))["result_id"];
    Json image = {{"type", "ovra_file_image"},
                  {"image_id", "i1"},
                  {"path", "/p.png"},
                  {"mime_type", "image/png"},
                  {"data", "AAAA"}};
    // An image value is returned unchanged, while 40000 characters of text are cut and retained
    // like any other large result.
    EXPECT_EQ(*complete_pending_file(store, session, Json{{"result_id", first}, {"value", image}}), image);
    auto text = complete_pending_file(store, session, Json{{"result_id", second}, {"value", std::string(40000, 't')}});
    ASSERT_TRUE(text);
    EXPECT_NE(text->get<std::string>().find(kNoticeStart), std::string::npos);
}

// A 20-byte store cannot hold even a pending reservation. This error is of the "execution failed"
// kind, not "invalid input".
TEST(ResultStore, PendingReadsFailWhenNothingCanMakeRoom) {
    ResultStore tiny(20);
    reset_result_store(tiny, true);
    auto pending = register_pending_file_read(tiny, "filesystem", Json::object());
    ASSERT_FALSE(pending);
    EXPECT_EQ(write_tool_error(pending.error()), "execution failed: Tool result cache is full.");
}

// Content counts as an image when its type is "image", or when it is a resource with a blob and an
// image MIME type. Only the five listed lowercase MIME types are supported, so uppercase, SVG, PDF
// and empty strings are rejected.
TEST(ResultStore, ImageTests) {
    EXPECT_TRUE(is_image_content(Json{{"type", "image"}}));
    EXPECT_TRUE(
        is_image_content(Json{{"type", "resource"}, {"resource", {{"blob", "AA=="}, {"mimeType", "image/gif"}}}}));
    EXPECT_FALSE(
        is_image_content(Json{{"type", "resource"}, {"resource", {{"text", "x"}, {"mimeType", "image/gif"}}}}));
    EXPECT_FALSE(
        is_image_content(Json{{"type", "resource"}, {"resource", {{"blob", "AA=="}, {"mimeType", "text/plain"}}}}));
    EXPECT_FALSE(is_image_content(Json{{"type", "text"}}));
    for (const char* mime : {"image/png", "image/gif", "image/bmp", "image/jpeg", "image/webp"})
        EXPECT_TRUE(is_supported_image_mime(mime));
    for (const char* mime : {"image/svg+xml", "image/PNG", "application/pdf", ""})
        EXPECT_FALSE(is_supported_image_mime(mime));
}

}  // namespace
}  // namespace ovra::tools
