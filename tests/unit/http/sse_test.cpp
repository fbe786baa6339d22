/*
 * Checks the server-sent events parser. Bytes can arrive in pieces of any size, and the events
 * come out the same. The parser ends lines on LF, CRLF or a bare CR and joins several data lines
 * with "\n". It skips comments and dispatches an event only when it has a data field. It keeps the
 * last event id and the retry delay, and it stops when the callback asks or when an event grows
 * past its byte cap. Most cases are fed whole and then one byte at a time.
 */
#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovra::http {
namespace {

// The parser's callback captures this, so a Seen must stay where it was built and must not be
// copied or moved.
struct Seen {
    std::vector<SseEvent> events;
    SseParser parser{[this](SseEvent e) {
        events.push_back(std::move(e));
        return Flow::go_on;
    }};
};

TEST(SseParser, EventsSurviveAnySplitOfTheStream) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> data;
    };
    // With bare CR endings each \r ends a line, so "\r\r" is the blank line that dispatches an
    // event.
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
            for (std::size_t at = 0; at < c.stream.size(); at += piece) seen.parser.feed(c.stream.substr(at, piece));
            std::vector<std::string> data;
            for (const auto& e : seen.events) data.push_back(e.data);
            EXPECT_EQ(data, c.data) << "piece size " << piece;
        }
    }
}

TEST(SseParser, KeepsTheResumePointAndRetryDelay) {
    Seen seen;
    // The first event has empty data but sets id event-1. "retry: soon" is not a number, so the
    // 500 from before stays.
    seen.parser.feed("id: event-1\nretry: 500\ndata: \n\nretry: soon\ndata: {}\n\n");
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1].id, "event-1");  // ids carry over to later events
    EXPECT_EQ(seen.parser.last_event_id(), "event-1");
    EXPECT_EQ(seen.parser.retry_ms(), 500u);  // an invalid retry field is ignored
}

// Every later event carries the resume point, so one that a server makes as long as an event may
// be would be copied into each of them: an id is a short token, and a longer one is ignored, as
// one holding a NUL is.
TEST(SseParser, AResumePointTooLongOrHoldingANulIsIgnored) {
    struct Case {
        const char* name;
        std::string id;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"as long as an id may be", std::string(kLongestEventId, 'i'), std::string(kLongestEventId, 'i')},
        {"one byte longer", std::string(kLongestEventId + 1, 'i'), "first"},
        {"holding a NUL", std::string("a\0b", 3), "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first event sets id "first", and the second event's id is the one under test.
        const std::string stream = "id: first\ndata: a\n\nid: " + c.id + "\ndata: b\n\n";
        for (std::size_t piece : {stream.size(), std::size_t{1}}) {
            Seen seen;
            for (std::size_t at = 0; at < stream.size(); at += piece) seen.parser.feed(stream.substr(at, piece));
            ASSERT_EQ(seen.events.size(), 2u) << "piece size " << piece;
            EXPECT_EQ(seen.events[1].id, c.want) << "piece size " << piece;
            EXPECT_EQ(seen.parser.last_event_id(), c.want) << "piece size " << piece;
        }
    }
}

TEST(SseParser, StopsWhenAskedAndWhenAnEventOutgrowsItsCap) {
    struct Case {
        const char* name;
        std::string stream;
        std::size_t cap;
        const char* stop_at;  // the data whose event stops the parser
        SseParser::Fed want;
        std::vector<std::string> data;
    };
    // A 100-byte payload, so each "data: " line is 106 bytes, plus its newline.
    const std::string big(100, 'x');
    // Two data lines of 100 bytes each in one event pass the cap of 150, so nothing is dispatched.
    // The cap limits one event, not the stream: two separate 100-byte events under a cap of 110
    // both go through. A line with no end is stopped as soon as it passes the cap.
    const Case cases[] = {
        {"stop from the callback", "data: a\n\ndata: b\n\ndata: c\n\n", 0, "b", SseParser::Fed::stopped, {"a", "b"}},
        {"events within the cap", "data: " + big + "\n\ndata: " + big + "\n\n", 110, nullptr, SseParser::Fed::ok,
         {big, big}},
        {"data lines add up past the cap", "data: " + big + "\ndata: " + big + "\n\n", 150, nullptr,
         SseParser::Fed::too_large, {}},
        {"an endless line", "data: " + big + big, 150, nullptr, SseParser::Fed::too_large, {}},
        {"an id line past the cap", "data: a\n\nid: " + big + big, 150, nullptr, SseParser::Fed::too_large, {"a"}},
        // Too long to keep, and still counted.
        {"an id line too long to keep, past the cap", "data: a\n\nid: " + std::string(3 * kLongestEventId, 'i'),
         2 * kLongestEventId, nullptr, SseParser::Fed::too_large, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {c.stream.size(), std::size_t{1}}) {
            std::vector<std::string> data;
            SseParser parser(
                [&](SseEvent e) {
                    data.push_back(e.data);
                    return c.stop_at && e.data == c.stop_at ? Flow::stop : Flow::go_on;
                },
                c.cap);
            SseParser::Fed fed = SseParser::Fed::ok;
            // Feeding stops at the first result other than ok, so the result is the one from the
            // piece that stopped the parser.
            for (std::size_t at = 0; at < c.stream.size() && fed == SseParser::Fed::ok; at += piece)
                fed = parser.feed(c.stream.substr(at, piece));
            EXPECT_EQ(fed, c.want) << "piece size " << piece;
            EXPECT_EQ(data, c.data) << "piece size " << piece;
            // Nothing more is taken once it stopped.
            if (fed != SseParser::Fed::ok) EXPECT_EQ(parser.feed("data: late\n\n"), c.want);
        }
    }
}

}  // namespace
}  // namespace ovra::http
