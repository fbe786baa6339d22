// Sets reporting up the way the app does, then acts out what a test asks for: crash, start
// again (which sends the record of the crash), raise failure reports, or capture raw events.
// Usage: ovra-report-probe ORIGIN STATE_DIR KEY crash|start|send FILE

#include "common/files.hpp"
#include "common/json.hpp"
#include "reporting/failure_report.hpp"
#include "reporting/start_reporting.hpp"

#include <cstdio>
#include <string>

using namespace ovra;

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    reporting::ReportingOptions options;
    options.endpoint_origin = argv[1];
    options.state_dir = argv[2];
    options.key = argv[3];
    options.request_limit = std::chrono::milliseconds(5000);
    reporting::start_reporting(options);
    std::string mode = argv[4];

    if (mode == "crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 3;
    }
    if (mode == "send" && argc > 5) {
        // A JSON array: {"category", "message"} goes through report_failure, {"event"} is
        // captured as it stands, as a library's own event would be.
        auto text = files::read(argv[5]);
        auto items = text ? json::parse_strict(*text) : Result<json::Json>(fail("unreadable"));
        if (!items || !items->is_array()) return 2;
        for (const auto& item : *items) {
            if (item.contains("event")) {
                if (auto client = reporting::installed_client()) client->capture(item["event"]);
            } else {
                reporting::report_failure(item["category"].get<std::string>(), item["message"].get<std::string>());
            }
        }
    }
    reporting::flush_reports(std::chrono::milliseconds(10000));
    return 0;
}
