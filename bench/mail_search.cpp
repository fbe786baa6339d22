// ovra-bench-mail-search: `search_messages` over a mailbox whose search matches 10,000 messages
// against one whose search matches 1,000,000, through the connector's whole path (TLS session,
// SELECT, the one-line SEARCH answer, choosing and fetching the 50 highest UIDs). The small
// mailbox is the floor, measured in the same run; the figures are the ratio of the medians and
// the peak growth of the resident set over all the large searches, the first included.
// Build and run: cmake --build build --target ovra-bench-mail-search && build/ovra-bench-mail-search [runs]

#include "integration/kavrin_mail/mail_peers.hpp"

#include "runtime/task.hpp"
#include "tools/connectors/kavrin_mail/kavrin_mail_connector.hpp"
#include "unit/tools/connectors/mcp/memory_secret_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mail = ovra::tools::connectors::kavrin_mail;
namespace peers = ovra::test::mail;
using ovra::json::Json;
using Clock = std::chrono::steady_clock;

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::string_view(key).size());
    return 0;
}

// The kernel's high-water mark of the resident set starts again from the current size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    double median_ms = 0;
    double peak_growth_mib = 0;
};

Figures measure(const peers::CertFiles& cert, std::size_t uids, int runs) {
    peers::ScriptedImap imap;
    imap.start(cert, "tls", "none", uids);
    mail::KavrinMailConfig config{static_cast<std::uint16_t>(imap.port), 1, "bench@example.com",
                                  mail::MailSecurity::Tls, mail::MailSecurity::Tls};
    auto secrets = std::make_shared<ovra::tools::connectors::mcp::testing::MemorySecretStore>();
    (void)ovra::runtime::block_on(secrets->store(std::string(mail::kPasswordKey), "secret"));
    auto connector = std::make_shared<mail::KavrinMailConnector>(
        secrets, mail::make_file_config_store_at(fs::temp_directory_path() / "ovra-bench-mail-search.json"), config,
        ovra::tools::CredentialStatus::Ready);
    auto search = [&] {
        auto result = ovra::runtime::block_on(connector->call("search_messages", Json::parse(R"({"limit": 50})")));
        if (!result || (*result)["messages"].size() != 50) {
            std::fprintf(stderr, "the search of %zu UIDs failed: %s\n", uids,
                         result ? result->dump().c_str() : ovra::tools::write_tool_error(result.error()).c_str());
            std::exit(1);
        }
    };
    // The memory figure takes in the first search too, before any of its allocations could be
    // kept for reuse.
    long before = status_kib("VmRSS:");
    reset_peak();
    search();  // warm-up for the times: the stub's first answer, the connection's first allocations

    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        search();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    Figures figures;
    figures.peak_growth_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    std::sort(times.begin(), times.end());
    figures.median_ms = times[times.size() / 2];
    imap.stop();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fs::path dir = fs::temp_directory_path() / ("ovra-bench-mail-search-" + std::to_string(::getpid()));
    auto cert = peers::make_certificate(dir, peers::CertKind::IpSanExpired, "bridge");
    Figures small = measure(cert, 10000, runs);
    Figures large = measure(cert, 1000000, runs);
    fs::remove_all(dir);
    std::printf("%-44s %10.2f ms  peak growth %7.1f MiB\n", "search matching 10,000 UIDs (floor)", small.median_ms,
                small.peak_growth_mib);
    std::printf("%-44s %10.2f ms  peak growth %7.1f MiB\n", "search matching 1,000,000 UIDs", large.median_ms,
                large.peak_growth_mib);
    std::printf("%-44s %10.1f     (goal <= 150; peak growth goal < 200 MiB)\n", "ratio of the medians",
                small.median_ms > 0 ? large.median_ms / small.median_ms : 0.0);
    return 0;
}
