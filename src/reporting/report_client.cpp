/*
 * Builds protocol events and envelopes and routes them to a transport. capture fills the missing
 * fields, applies sampling and then the before_send hook, wraps what is kept with make_envelope
 * and queues it. The client falls back to a transport that drops everything, so capture and flush
 * always have one to call.
 */
#include "reporting/report_client.hpp"

#include "common/random.hpp"
#include "core/app_info.hpp"

#include <ctime>

namespace ovra::reporting {

namespace {

class DiscardTransport final : public ReportTransport {
public:
    void send(std::string) override {}
    bool flush(std::chrono::milliseconds) override { return true; }
};

// Removing the dashes from the UUID leaves 32 hex characters.
std::string event_id() {
    std::string id = random::uuid_v4();
    std::erase(id, '-');
    return id;
}

bool sampled(double rate) {
    if (rate >= 1.0) return true;
    if (rate <= 0.0) return false;
    unsigned char byte[4];
    random::fill(byte, sizeof byte);
    std::uint32_t value = (std::uint32_t(byte[0]) << 24) | (std::uint32_t(byte[1]) << 16) |
                          (std::uint32_t(byte[2]) << 8) | std::uint32_t(byte[3]);
    // The four random bytes form a uniform value in [0, 2^32). With rate 0.25 the bound is
    // 1073741824, so about a quarter of events are kept.
    return value < rate * 4294967296.0;
}

}  // namespace

json::Json sdk_info() {
    return json::Json{{"name", "ovra.reporting"}, {"version", core::kVersion}};
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Whole seconds go to gmtime_r and the remainder becomes the milliseconds. For example, 1234
    // ms after the epoch prints as 1970-01-01T00:00:01.234Z.
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

std::string make_envelope(const json::Json& event, const std::optional<ReportAddress>& address) {
    json::Json header{{"sent_at", rfc3339(std::chrono::system_clock::now())}, {"sdk", sdk_info()}};
    if (event.contains("event_id")) header["event_id"] = event["event_id"];
    if (address) header["dsn"] = address->text;
    std::string payload = json::to_compact(event);
    // length is the byte count of the compact payload that follows on the next line.
    json::Json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return json::to_compact(header) + "\n" + json::to_compact(item) + "\n" + payload + "\n";
}

std::shared_ptr<ReportTransport> create_report_transport(const ClientSettings& settings) {
    if (!settings.address) return std::make_shared<DiscardTransport>();
    auto http = make_http_transport(HttpTarget{
        settings.address->envelope_url(),
        settings.address->auth_header("ovra-desktop/" + std::string(core::kVersion)),
        settings.request_limit,
    });
    // A failed HTTP build yields nullptr, unlike the missing-address case, which gets the
    // discarding transport. This lets the caller tell the two cases apart.
    return http ? *http : nullptr;
}

ReportClient::ReportClient(ClientSettings settings) : m_settings(std::move(settings)) {
    if (m_settings.transport) m_transport = m_settings.transport(m_settings);
    // If there is no factory, or the factory returns nullptr, the client keeps the discarding
    // transport.
    if (!m_transport) m_transport = std::make_shared<DiscardTransport>();
}

void ReportClient::capture(json::Json event) {
    if (!event.is_object()) return;
    auto fill = [&event](const char* key, json::Json value) {
        // A member that is present but null counts as missing. Any other value the caller set is
        // kept.
        if (!event.contains(key) || event[key].is_null()) event[key] = std::move(value);
    };
    fill("event_id", event_id());
    fill("timestamp", rfc3339(std::chrono::system_clock::now()));
    fill("platform", "other");
    fill("release", m_settings.release);
    fill("environment", m_settings.environment);
    fill("sdk", sdk_info());
    // Sampling runs after filling and before the hook, so an event that is sampled out never
    // reaches before_send.
    if (!sampled(m_settings.sample_rate)) return;
    std::optional<json::Json> kept = m_settings.before_send ? m_settings.before_send(event) : std::optional(event);
    if (!kept) return;
    m_transport->send(make_envelope(*kept, m_settings.address));
}

bool ReportClient::flush(std::chrono::milliseconds limit) {
    return m_transport->flush(limit);
}

}  // namespace ovra::reporting
