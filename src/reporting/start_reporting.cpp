/*
 * Turns the reporting options into a running client at start-up. It checks the key, builds the
 * report address from the origin, builds one transport and installs a client that uses it. It then
 * installs the crash handler and sends any crash record left by the previous run. Each failure
 * prints one line to stderr and leaves reporting off or partial, without stopping the start.
 */
#include "reporting/start_reporting.hpp"

#include "common/log.hpp"
#include "core/app_info.hpp"
#include "core/origin.hpp"
#include "core/paths.hpp"
#include "core/service_origin.hpp"
#include "reporting/before_send.hpp"
#include "reporting/crash_handler.hpp"
#include "reporting/failure_report.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#ifndef OVRA_REPORT_KEY
#error "OVRA_REPORT_KEY must be set by the build"
#endif

namespace ovra::reporting {

namespace {

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

void say(const char* line) {
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

}  // namespace

void start_reporting(const ReportingOptions& options) {
    if (core::e2e_testing_enabled()) return;
    std::string_view key = trim(options.key);
    if (key.empty()) return;
    const char* invalid_key = "[Ovra reporting] invalid Sentry DSN key; reporting disabled";
    // Only ASCII letters and digits pass, so the key cannot bring "@", "/" or ":" into the address
    // built below.
    if (!std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return say(invalid_key);

    std::string text = options.endpoint_origin;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return say(invalid_key);
    text.insert(scheme_end + 3, std::string(key) + "@");
    text += "/api/core/v4/reports/sentry/99";
    auto address = ReportAddress::parse(text);
    if (!address) return say(invalid_key);

    ClientSettings settings;
    settings.address = *address;
    settings.release = "ovra-desktop@" + std::string(core::kVersion);
    settings.environment = "production";
    settings.sample_rate = 1.0;
    settings.before_send = before_send;
    settings.request_limit = options.request_limit;
    // The transport is built once, here, and the factory hands that same instance to the client. A
    // failed build is therefore caught before any client exists.
    auto transport = create_report_transport(settings);
    if (!transport) return say("[Ovra reporting] could not initialize transport; reporting disabled");
    settings.transport = [transport](const ClientSettings&) { return transport; };
    auto client = std::make_shared<ReportClient>(std::move(settings));
    install_client(client);

    // A failed handler install is only printed. The previous run's record is still taken and sent
    // below.
    if (auto installed = install_crash_handler(options.state_dir); !installed)
        std::fprintf(stderr, "[Ovra reporting] crashes will not be reported: %s\n", installed.error().message.c_str());
    if (auto crash = take_crash_record(options.state_dir)) client->capture(std::move(*crash));
}

ReportingOptions app_reporting_options() {
    ReportingOptions options;
    options.key = OVRA_REPORT_KEY;
    // When the service URL has no origin, the endpoint stays empty. start_reporting then finds no
    // "://" and prints the invalid-key line.
    if (auto origin = core::origin_of(core::ovra_url())) options.endpoint_origin = "https://" + origin->host;
    options.state_dir = core::app_dirs().state;
    return options;
}

void flush_reports(std::chrono::milliseconds limit) {
    if (auto client = installed_client()) (void)client->flush(limit);
}

}  // namespace ovra::reporting
