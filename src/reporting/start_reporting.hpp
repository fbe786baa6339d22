#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace ovra::reporting {

struct ReportingOptions {
    // The report key, a build setting; blank: reporting stays off without a word.
    std::string key;
    // Where reports go: "https://{service host}" for the app, a loopback stub in tests.
    std::string endpoint_origin;
    // Where a fatal crash leaves its record for the next start.
    std::filesystem::path state_dir;
    std::chrono::milliseconds request_limit{10'000};
};

// Start-up set-up of reporting, before the window shell starts: nothing in end-to-end test
// mode; otherwise checks the key and the address ("[Ovra reporting] invalid Sentry DSN key;
// reporting disabled"), builds the report HTTP client ("[Ovra reporting] could not initialize
// transport; reporting disabled"), installs the client and the crash handler, and sends the
// record of a crash of the previous run. Never stops the start. Main thread, once.
void start_reporting(const ReportingOptions& options);

// The app's options: the built-in key, the service origin's host, the app's state folder.
ReportingOptions app_reporting_options();

// Gives queued reports up to `limit` to leave before the process ends.
void flush_reports(std::chrono::milliseconds limit);

}  // namespace ovra::reporting
