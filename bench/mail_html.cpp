// ovra-bench-mail: reading a hostile HTML-only mail against a plain-text mail of the same size,
// both through the mail connector's whole reading path (MIME parsing, body choice, conversion,
// cutting). The plain mail is the floor, measured in the same run; the figure is their ratio.
// Build and run: cmake --build build --target ovra-bench-mail && build/ovra-bench-mail

#include "tools/connectors/kavrin_mail/imap_client.hpp"
#include "tools/connectors/kavrin_mail/message.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace mail = ovra::tools::connectors::kavrin_mail;
using Clock = std::chrono::steady_clock;

mail::imap::Response fetched(const std::string& content_type, const std::string& body) {
    std::string message = "From: a@example.com\r\nContent-Type: " + content_type + "\r\n\r\n" + body;
    auto reply = mail::imap::parse_response("* 1 FETCH (UID 1 BODY[] {" + std::to_string(message.size()) + "}\r\n" +
                                            message + ")");
    if (!reply) {
        std::fprintf(stderr, "could not frame the message: %s\n", reply.error().message.c_str());
        std::exit(1);
    }
    return *reply;
}

// The median of `runs` readings, in milliseconds.
double median_ms(const mail::imap::Response& reply, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto body = mail::message_body_json(reply, mail::BodyFormat::Text);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!body) std::fprintf(stderr, "the message could not be read\n");
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string amps(1024 * 1024, '&');
    auto html = fetched("text/html", amps);
    auto plain = fetched("text/plain", amps);
    median_ms(plain, 2);  // warm-up: GMime's start-up and the first allocations
    double floor = median_ms(plain, runs);
    double value = median_ms(html, runs);
    std::printf("%-44s %10.2f ms  floor %10.2f ms  ratio %5.2f  (goal <= 5)\n",
                "read 1 MiB of '&' as HTML (floor: as plain)", value, floor, floor > 0 ? value / floor : 0.0);
    return 0;
}
