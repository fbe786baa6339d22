#pragma once

// The crash-report client: fills a new event the way the protocol expects, runs the event hook
// on it and hands what the hook keeps to the transport, which sends from its own thread.

#include "common/json.hpp"
#include "reporting/report_address.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovra::reporting {

// Sends envelopes; sending failures stay inside. Any thread.
class ReportTransport {
public:
    virtual ~ReportTransport() = default;
    // Queues one envelope and returns at once.
    virtual void send(std::string envelope) = 0;
    // Waits until the queue is empty or `limit` has passed; true when it is empty.
    virtual bool flush(std::chrono::milliseconds limit) = 0;
};

struct ClientSettings {
    std::optional<ReportAddress> address;
    std::string release;      // "ovra-desktop@0.5.11"
    std::string environment;  // "production"
    double sample_rate = 1.0;
    std::function<std::optional<json::Json>(const json::Json&)> before_send;
    // Builds the transport from the other settings; none: everything is discarded.
    std::function<std::shared_ptr<ReportTransport>(const ClientSettings&)> transport;
    // Whole-request limit of the report HTTP client.
    std::chrono::milliseconds request_limit{10'000};
};

// Report HTTP client settings a transport is built from: the envelope endpoint, the
// authentication header and the whole-request limit.
struct HttpTarget {
    std::string url;
    std::string auth_header;
    std::chrono::milliseconds request_limit{10'000};
};

// An HTTP transport over the report HTTP client (libcurl) when the settings hold an address,
// otherwise one that discards everything. Nothing when the HTTP client cannot be built.
std::shared_ptr<ReportTransport> create_report_transport(const ClientSettings& settings);
// Fails when libcurl cannot be set up ("could not initialize transport").
Result<std::shared_ptr<ReportTransport>> make_http_transport(HttpTarget target);

class ReportClient {
public:
    explicit ReportClient(ClientSettings settings);

    // Fills the event (event id, timestamp, platform, release, environment, sdk, where
    // missing), runs the event hook and queues what it keeps. Never fails; any thread.
    void capture(json::Json event);
    bool flush(std::chrono::milliseconds limit);

    const ClientSettings& settings() const { return m_settings; }

private:
    ClientSettings m_settings;
    std::shared_ptr<ReportTransport> m_transport;
};

// One envelope holding one event, with the header fields the protocol names.
std::string make_envelope(const json::Json& event, const std::optional<ReportAddress>& address);

// The client's name and version as the protocol's "sdk" member.
json::Json sdk_info();
// RFC 3339 in UTC with milliseconds ("2026-12-16T11:26:19.123Z").
std::string rfc3339(std::chrono::system_clock::time_point when);

}  // namespace ovra::reporting
