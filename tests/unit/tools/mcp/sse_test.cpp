/*
 * Checks that the SSE parser produces the same events however its input is cut into pieces, and
 * that it remembers the last event id and the retry delay. Each test builds a Seen, feeds text to
 * its parser, and compares what the dispatch callback collected.
 */
#include "tools/connectors/mcp/client/sse.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovra::tools::connectors::mcp::client {
namespace {

// The parser's callback captures this. A Seen must therefore stay where it was built, because a
// copy would still push into the original's vector.
struct Seen {
    std::vector<SseEvent> events;
    SseParser parser{[this](SseEvent e) { events.push_back(std::move(e)); }};
};

TEST(SseParser, EventsSurviveAnySplitOfTheStream) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> data;
    };
    // Worked example: the "lines joined" stream has two data lines, and the blank line after them
    // dispatches one event whose data is "a", a newline, then "b". In the held-back case there is
    // no final blank line, so y is never dispatched.
    const Case cases[] = {
        {"one event", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"crlf endings", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}},
        {"bare cr endings", "data: x\r\rdata: y\r\r", {"x", "y"}},
        {"lines joined", "data: a\ndata: b\n\n", {"a\nb"}},
        {"no space after colon", "data:x\n\n", {"x"}},
        {"comments ignored", ": keep-alive\ndata: x\n\n", {"x"}},
        {"priming event kept with empty data", "id: 1\nretry: 500\ndata: \n\ndata: x\n\n", {"", "x"}},
        {"event without data is not dispatched", "event: message\nid: 3\n\ndata: x\n\n", {"x"}},
        {"unfinished event held back", "data: x\n\ndata: y\n", {"x"}},
        {"byte order mark dropped",
         "\xEF\xBB\xBF"
         "data: x\n\n",
         {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fed whole, then one byte at a time: the pieces must not matter.
        for (std::size_t piece : {c.stream.size(), std::size_t{1}}) {
            Seen seen;
            // With a piece of 1 each feed gets one byte. With the whole size the loop runs once.
            // substr clamps the last piece at the end of the stream.
            for (std::size_t at = 0; at < c.stream.size(); at += piece) seen.parser.feed(c.stream.substr(at, piece));
            std::vector<std::string> data;
            for (const auto& e : seen.events) data.push_back(e.data);
            EXPECT_EQ(data, c.data) << "piece size " << piece;
        }
    }
}

TEST(SseParser, KeepsTheResumePointAndRetryDelay) {
    Seen seen;
    // The id is set only in the first event and carries into the second. "retry: soon" is not a
    // number, so the earlier 500 stays.
    seen.parser.feed("id: event-1\nretry: 500\ndata: \n\nretry: soon\ndata: {}\n\n");
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1].id, "event-1");  // ids carry over to later events
    EXPECT_EQ(seen.parser.last_event_id(), "event-1");
    EXPECT_EQ(seen.parser.retry_ms(), 500u);  // an invalid retry field is ignored
}

}  // namespace
}  // namespace ovra::tools::connectors::mcp::client
