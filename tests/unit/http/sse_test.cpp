#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovra::http {
namespace {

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
    seen.parser.feed("id: event-1\nretry: 500\ndata: \n\nretry: soon\ndata: {}\n\n");
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1].id, "event-1");  // ids carry over to later events
    EXPECT_EQ(seen.parser.last_event_id(), "event-1");
    EXPECT_EQ(seen.parser.retry_ms(), 500u);  // an invalid retry field is ignored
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
    const std::string big(100, 'x');
    const Case cases[] = {
        {"stop from the callback", "data: a\n\ndata: b\n\ndata: c\n\n", 0, "b", SseParser::Fed::stopped, {"a", "b"}},
        {"events within the cap", "data: " + big + "\n\ndata: " + big + "\n\n", 110, nullptr, SseParser::Fed::ok,
         {big, big}},
        {"data lines add up past the cap", "data: " + big + "\ndata: " + big + "\n\n", 150, nullptr,
         SseParser::Fed::too_large, {}},
        {"an endless line", "data: " + big + big, 150, nullptr, SseParser::Fed::too_large, {}},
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
