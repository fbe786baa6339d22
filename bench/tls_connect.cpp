// ovra-bench-tls: what a new TLS connection costs the transfer loop's thread, which every transfer
// of the app shares, and how long a request to another server waits meanwhile.
// Requests to a loopback HTTPS server that closes each connection after its answer, so every
// request makes a new one, `at_once` of them at a time, with a request to a plain loopback server
// every 5 ms beside them. Three trust stores, alternating in each round:
// - a CA file holding the server's certificate alone: the floor, a handshake with almost nothing
//   to parse;
// - a CA file of the system bundle's size (the bundle with the server's certificate added);
// - the system's default store, which does not vouch for the server: every request is refused,
//   after the same work.
// Prints, per store, the loop thread's CPU time per connection (medians over the rounds), its
// ratio to the floor, and the longest wait of a request to the other server.
// Usage: ovra-bench-tls [connections, default 50] [at once, default 10] [rounds, default 5]

#include "http/http_client.hpp"
#include "runtime/task.hpp"
#include "support/loopback_tls.hpp"
#include "support/pings.hpp"
#include "support/scripted_http_server.hpp"
#include "support/server_process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = ovra::http;
namespace test = ovra::test;

// Each thread of this process with the CPU time it has run, in ns.
std::map<int, long long> thread_cpu() {
    std::map<int, long long> cpu;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return cpu;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns) cpu[std::atoi(entry->d_name)] = ns;
    }
    ::closedir(tasks);
    return cpu;
}

struct Store {
    const char* name;
    std::optional<fs::path> ca_file;
};

struct Figures {
    double cpu_ms_per_connection = 0;
    double longest_wait_ms = 0;
    int answered = 0;
};

// The loop's thread is the one that ran the handshakes: of this process's threads, the one whose
// CPU time grew most.
Figures measure(const test::ServerProcess& server, const std::string& probe_url, const Store& store, int connections,
                int at_once) {
    auto before = thread_cpu();
    test::Pings pings(probe_url, std::chrono::milliseconds(5));
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < at_once; ++s)
        senders.emplace_back([&, s] {
            for (int i = s; i < connections; i += at_once) {
                http::Request request;
                request.url = server.url("/close", "https");
                request.policy.ca_file = store.ca_file;
                auto result = ovra::runtime::block_on(http::send(std::move(request)));
                if (result) answered.fetch_add(1);
            }
        });
    for (auto& sender : senders) sender.join();
    pings.stop();
    auto after = thread_cpu();
    long long most = 0;
    for (const auto& [tid, ns] : after) {
        auto was = before.find(tid);
        most = std::max(most, ns - (was == before.end() ? 0 : was->second));
    }
    return {most / 1e6 / connections, static_cast<double>(pings.longest().count()), answered.load()};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int connections = argc > 1 ? std::atoi(argv[1]) : 50;
    int at_once = argc > 2 ? std::atoi(argv[2]) : 10;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (connections <= 0 || at_once <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: ovra-bench-tls [connections] [at once] [rounds]\n");
        return 2;
    }

    fs::path dir = fs::temp_directory_path() / ("ovra-bench-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto certificate = test::LoopbackCertificate::make(dir);
    const fs::path& cert = certificate.cert;
    fs::path bundle_sized = dir / "bundle.pem";
    std::string bundle = test::system_ca_bundle();
    if (!certificate.error.empty() || bundle.empty()) {
        std::fprintf(stderr, "could not make a certificate or find the system bundle: %s\n", certificate.error.c_str());
        return 1;
    }
    {
        std::ofstream out(bundle_sized, std::ios::binary);
        out << std::ifstream(bundle, std::ios::binary).rdbuf() << std::ifstream(cert, std::ios::binary).rdbuf();
    }

    test::ServerProcess server({"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/peers/loopback_server.py",
                                "--keep-connections", "--tls", cert.string(), certificate.key.string()});
    test::ScriptedHttpServer probe([](const test::ScriptedRequest&) { return test::ScriptedReply::json(200, "{}"); });
    if (server.port() == 0) {
        std::fprintf(stderr, "the TLS server did not start\n");
        return 1;
    }

    const Store stores[] = {
        {"CA file, one certificate (floor)", cert},
        {"CA file, system bundle's size", bundle_sized},
        {"default store (refused)", std::nullopt},
    };
    // The loop and the first connections start here, outside the figures.
    for (const auto& store : stores) measure(server, probe.url("/warm"), store, at_once, at_once);

    std::printf("%d connections a run, %d at once, %d rounds; bundle %s (%ju bytes)\n", connections, at_once, rounds,
                bundle.c_str(), static_cast<std::uintmax_t>(fs::file_size(bundle_sized)));
    std::map<std::string, std::vector<double>> cpu, waits;
    std::map<std::string, int> answered;
    for (int round = 0; round < rounds; ++round)
        for (const auto& store : stores) {
            Figures f = measure(server, probe.url("/probe"), store, connections, at_once);
            cpu[store.name].push_back(f.cpu_ms_per_connection);
            waits[store.name].push_back(f.longest_wait_ms);
            answered[store.name] += f.answered;
        }
    double floor = median(cpu[stores[0].name]);
    std::printf("%-34s %14s %8s %20s %10s\n", "trust store", "loop CPU/conn", "ratio", "longest probe wait",
                "answered");
    for (const auto& store : stores) {
        auto& c = cpu[store.name];
        auto& w = waits[store.name];
        std::printf("%-34s %11.2f ms %8.2f %9.0f ms (%.0f-%.0f) %5d/%d\n", store.name, median(c),
                    floor > 0 ? median(c) / floor : 0.0, median(w), *std::min_element(w.begin(), w.end()),
                    *std::max_element(w.begin(), w.end()), answered[store.name], connections * rounds);
    }
    fs::remove_all(dir);
    return 0;
}
