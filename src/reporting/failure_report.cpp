/*
 * Holds one process-wide report client behind a mutex, and turns a category and a message into an
 * error-level event for that client.
 */
#include "reporting/failure_report.hpp"

#include "core/app_info.hpp"

#include <mutex>

namespace ovra::reporting {

namespace {

std::mutex g_mutex;
std::shared_ptr<ReportClient> g_client;

}  // namespace

void install_client(std::shared_ptr<ReportClient> client) {
    std::lock_guard lock(g_mutex);
    g_client = std::move(client);
}

std::shared_ptr<ReportClient> installed_client() {
    std::lock_guard lock(g_mutex);
    return g_client;
}

void report_failure(std::string_view category, std::string_view message) {
    if (core::e2e_testing_enabled()) return;
    // The pointer is copied under the lock, so the client stays alive through capture even if
    // another thread replaces or clears it at the same time.
    auto client = installed_client();
    if (!client) return;
    client->capture(json::Json{{"logger", category}, {"message", message}, {"level", "error"}});
}

}  // namespace ovra::reporting
