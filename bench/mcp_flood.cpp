// ovra-bench-mcp-flood: what a server that never ends its message costs the app. A stdio server
// writes 1 GiB without a line end, and an HTTP server sends an event whose data never ends;
// each call must fail with the message cap's text, leave no server process, and keep the
// process's resident memory near where it started. Prints the resident set before, its peak
// during the call (sampled every 5 ms), the time to the failure and the error text.
// Usage: ovra-bench-mcp-flood [GiB written by the stdio server, default 1]

#include "core/paths.hpp"
#include "runtime/task.hpp"
#include "tools/child_process/child.hpp"
#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/connectors/mcp/client/stdio_transport.hpp"
#include "unit/tools/connectors/mcp/memory_secret_store.hpp"

#include <poll.h>
#include <unistd.h>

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

// An HTTP peer on a loopback port it announces on stderr; killed with its group on drop.
struct HttpPeer {
    std::optional<ovra::tools::child_process::Child> child;
    int port = 0;
};

HttpPeer start_http_peer(const std::string& mode) {
    ovra::tools::child_process::ToolCommand command;
    command.program = "node";
    command.args = {"--require", kPeers + "/listen_loopback.cjs", kPeers + "/hostile_http_server.mjs", mode};
    command.stdout_mode = ovra::tools::child_process::Stdio::null;
    command.stderr_mode = ovra::tools::child_process::Stdio::piped;
    command.process_group = true;
    command.kill_on_drop = true;
    HttpPeer peer;
    auto child = ovra::tools::child_process::spawn_child(command);
    if (!child) return peer;
    peer.child.emplace(std::move(*child));
    int fd = peer.child->release_stderr();
    std::string seen;
    for (int i = 0; i < 100 && seen.find('\n', seen.find("OVRA_PEER_PORT=")) == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    auto at = seen.find("OVRA_PEER_PORT=");
    if (at != std::string::npos) peer.port = std::stoi(seen.substr(at + 15));
    ::close(fd);
    return peer;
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

    auto peer = start_http_peer("flood-event");
    if (peer.port > 0) {
        mcp::McpServerConfig http{
            "flood", "Flood", std::nullopt,
            mcp::HttpTransport{"http://127.0.0.1:" + std::to_string(peer.port) + "/mcp", mcp::NoAuth{}, {}}};
        auto remote = ovra::runtime::block_on(mcp::client::McpConnector::build(http, secrets, "bench"));
        measure("http, an endless event", remote, "echo", Json::object());
    } else {
        std::fprintf(stderr, "the HTTP peer did not start\n");
    }
    fs::remove_all(root);
    return 0;
}
