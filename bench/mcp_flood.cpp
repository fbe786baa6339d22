// ovra-bench-mcp-flood: what a flooding server costs the app.
// - A stdio server writes 1 GiB without a line end, and an HTTP server sends an event whose data
//   never ends: each call must fail with the message cap's text, leave no server process, and
//   keep the process's resident memory near where it started. Prints the resident set before,
//   its peak during the call (sampled every 5 ms), the time to the failure and the error text.
// - An HTTP server puts N "ping" requests of its own in the stream of its tools/list answer and
//   never takes the answers (N = 100 and 2,000): prints the threads and open descriptors before
//   and at peak (sampled every millisecond from before the session starts until it is closed),
//   the answers the server held at most, a tool call to a second, well-behaved server before and
//   during the flood (medians of 50 calls, and their ratio), and the time from closing the
//   flooding session until the server holds no answer.
// - N servers (N = 100 and 500) answer initialize and then hold their tools/list stream open
//   without the answer, as a gateway that hangs would: prints the threads and open descriptors
//   before and at peak while the N sessions start, how many listings reached the servers, a tool
//   call to a well-behaved server before and during (medians of 50), and the time from giving up
//   on the N starts until the servers hold nothing.
// Usage: ovra-bench-mcp-flood [GiB written by the stdio server, default 1]

#include "core/paths.hpp"
#include "runtime/task.hpp"
#include "support/mcp_peers.hpp"
#include "support/process_usage.hpp"
#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/connectors/mcp/client/stdio_transport.hpp"
#include "tools/registry/connect.hpp"
#include "unit/tools/connectors/mcp/memory_secret_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace mcp = ovra::tools::connectors::mcp;
using ovra::json::Json;
using Clock = std::chrono::steady_clock;

const std::string kPeers = std::string(OVRA_SOURCE_DIR) + "/tests/peers";

double resident_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Runs one call while sampling the resident set; prints the figures.
void measure(const char* label, std::shared_ptr<mcp::client::McpConnector> connector, const std::string& tool,
             Json input) {
    auto opened = ovra::runtime::block_on(connector->open());
    if (!opened) {
        std::fprintf(stderr, "%s: could not start: %s\n", label, opened.error().text.c_str());
        return;
    }
    int group = connector->session_process_group();
    double before = resident_mib();
    std::atomic<bool> done{false};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
        while (!done) {
            double now = resident_mib();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto start = Clock::now();
    auto answer = ovra::runtime::block_on(connector->call(tool, std::move(input)));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    bool left = group > 0 && mcp::client::process_group_running(group);
    std::printf("%-28s resident before %7.1f MiB, peak %7.1f MiB (+%.1f), failed after %.2f s: %s; server left: %s\n",
                label, before, peak.load(), peak.load() - before, seconds,
                answer ? "(answered!)" : answer.error().text.c_str(), left ? "YES" : "no");
    std::fflush(stdout);
    ovra::runtime::block_on(connector->close());
}

std::optional<ovra::test::HttpPeer> start_http_peer(std::vector<std::string> script_and_args) {
    try {
        return std::optional<ovra::test::HttpPeer>(std::in_place, std::move(script_and_args));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return std::nullopt;
    }
}

std::vector<std::string> hostile_http(std::vector<std::string> mode) {
    mode.insert(mode.begin(), kPeers + "/hostile_http_server.mjs");
    return mode;
}

mcp::McpServerConfig http_server(std::string id, const ovra::test::HttpPeer& peer) {
    return {std::move(id), "Bench", std::nullopt, mcp::HttpTransport{peer.url(), mcp::NoAuth{}, {}}};
}

// The median time of `calls` echo calls, in ms; negative once a call failed (the rest are not
// made).
double echo_median_ms(mcp::client::McpConnector& connector, int calls) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        auto answer = ovra::runtime::block_on(connector.call("echo", Json{{"message", "ping"}}));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer) {
            std::fprintf(stderr, "echo failed after %.0f ms: %s\n", ms.back(), answer.error().text.c_str());
            return -1;
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// "threads 17 -> peak 17 (+0), descriptors 15 -> peak 21 (+6)"
std::string usage_text(const ovra::test::UsagePeaks& usage) {
    char text[160];
    std::snprintf(text, sizeof text, "threads %d -> peak %d (+%d), descriptors %d -> peak %d (+%d)",
                  usage.threads_at_start(), usage.peak_threads(), usage.peak_threads() - usage.threads_at_start(),
                  usage.descriptors_at_start(), usage.peak_descriptors(),
                  usage.peak_descriptors() - usage.descriptors_at_start());
    return text;
}

void measure_ping_flood(int pings, std::shared_ptr<ovra::tools::keychain::SecretStore> secrets) {
    auto polite_peer = start_http_peer(
        {kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"});
    auto flooding_peer = start_http_peer(hostile_http({"ping-flood", std::to_string(pings)}));
    if (!polite_peer || !flooding_peer) return;
    auto polite = ovra::runtime::block_on(
        mcp::client::McpConnector::build(http_server("polite", *polite_peer), secrets, "bench"));
    double before_ms = echo_median_ms(*polite, 50);

    ovra::test::UsagePeaks usage;
    auto flooding = ovra::runtime::block_on(
        mcp::client::McpConnector::build(http_server("flooding", *flooding_peer), secrets, "bench"));
    auto opened = ovra::runtime::block_on(flooding->open());
    if (!opened) std::fprintf(stderr, "the flooding server did not start: %s\n", opened.error().text.c_str());
    double during_ms = echo_median_ms(*polite, 50);
    Json held = ovra::test::answers_held(*flooding_peer);
    auto closing = Clock::now();
    ovra::runtime::block_on(flooding->close());
    Json after = ovra::test::answers_held(*flooding_peer, 0);
    double released_s = std::chrono::duration<double>(Clock::now() - closing).count();
    usage.stop();
    std::printf(
        "ping flood of %5d: %s; answers held at most %s, received %s; echo to another server %.2f ms before, "
        "%.2f ms during (x%.2f); held answers gone %.2f s after the close (%s left)\n",
        pings, usage_text(usage).c_str(), held.value("most", Json()).dump().c_str(),
        held.value("received", Json()).dump().c_str(), before_ms, during_ms, during_ms / before_ms, released_s,
        after.value("held", Json()).dump().c_str());
    std::fflush(stdout);
    ovra::runtime::block_on(polite->close());
}

ovra::runtime::Task<void> connect_in_registry(std::shared_ptr<ovra::tools::ToolRegistry> registry, std::string id) {
    auto connecting =
        ovra::tools::connect_registered_connector(std::move(registry), id, std::nullopt, "bench-" + id, false);
    co_await std::move(connecting);
}

void measure_held_listings(int servers, std::shared_ptr<ovra::tools::keychain::SecretStore> secrets) {
    auto polite_peer = start_http_peer(
        {kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"});
    auto holding_peer = start_http_peer(hostile_http({"hold-list"}));
    if (!polite_peer || !holding_peer) return;
    // Limits short enough that a call waiting for the held transfers gives up within the run.
    mcp::client::McpConnectorOptions limits{.call_timeout = std::chrono::seconds(10),
                                            .handshake_timeout = std::chrono::seconds(10)};
    auto polite = ovra::runtime::block_on(
        mcp::client::McpConnector::build(http_server("polite", *polite_peer), secrets, "bench", limits));
    double before_ms = echo_median_ms(*polite, 50);
    auto registry = std::make_shared<ovra::tools::ToolRegistry>();
    std::vector<std::string> ids;
    for (int i = 0; i < servers; ++i) {
        auto connector = ovra::runtime::block_on(mcp::client::McpConnector::build(
            http_server("held-" + std::to_string(i), *holding_peer), secrets, "bench"));
        ids.push_back(connector->id());
        (void)registry->register_connector(connector);
    }

    ovra::test::UsagePeaks usage;
    std::vector<ovra::runtime::TaskHandle> opening;
    for (const auto& id : ids) opening.push_back(ovra::runtime::spawn(connect_in_registry(registry, id)));
    Json held = ovra::test::held_by(*holding_peer, "at-least=" + std::to_string(servers));
    double during_ms = echo_median_ms(*polite, 50);
    // As the page gives up on a connect.
    auto giving_up = Clock::now();
    for (const auto& id : ids) (void)ovra::tools::cancel_connector_attempt(*registry, id, "bench-" + id);
    Json after = ovra::test::held_by(*holding_peer, "at-most=0");
    double released_s = std::chrono::duration<double>(Clock::now() - giving_up).count();
    usage.stop();
    std::printf(
        "%3d held listings: %s; listings held %s; echo to another server %.2f ms before, %.2f ms during "
        "(x%.2f); held listings gone %.2f s after giving up (%s left)\n",
        servers, usage_text(usage).c_str(), held.value("held", Json()).dump().c_str(), before_ms, during_ms,
        during_ms / before_ms, released_s, after.value("held", Json()).dump().c_str());
    std::fflush(stdout);
    for (const auto& task : opening) ovra::runtime::block_on(task.join());
    ovra::runtime::block_on(polite->close());
}

}  // namespace

int main(int argc, char** argv) {
    long gib = argc > 1 ? std::atol(argv[1]) : 1;
    auto root = fs::temp_directory_path() / ("ovra-bench-flood-" + std::to_string(::getpid()));
    ovra::core::testing::set_app_dirs_root(root);
    auto secrets = std::make_shared<ovra::tools::connectors::mcp::testing::MemorySecretStore>();

    mcp::McpServerConfig stdio{"flood", "Flood", std::nullopt,
                               mcp::StdioTransport{"node", {kPeers + "/hostile_stdio_server.mjs"}, {}, {}}};
    auto local = ovra::runtime::block_on(mcp::client::McpConnector::build(stdio, secrets, "bench"));
    measure("stdio, 1 line of GiB", local, "flood", Json{{"bytes", gib * 1024 * 1024 * 1024}});

    if (auto peer = start_http_peer(hostile_http({"flood-event"}))) {
        auto remote =
            ovra::runtime::block_on(mcp::client::McpConnector::build(http_server("flood", *peer), secrets, "bench"));
        measure("http, an endless event", remote, "echo", Json::object());
    }

    for (int pings : {100, 2000}) measure_ping_flood(pings, secrets);
    for (int servers : {100, 500}) measure_held_listings(servers, secrets);
    fs::remove_all(root);
    return 0;
}
