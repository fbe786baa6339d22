#pragma once

#include "reporting/report_client.hpp"

#include <memory>
#include <string_view>

namespace ovra::reporting {

// Sends one failure report: a fixed text under a fixed category ("ovra.config", "Settings
// save failed"). Does nothing in end-to-end test mode or while no client is installed. Never
// fails and never waits for the network; any thread.
void report_failure(std::string_view category, std::string_view message);

// The client that reports go to for the rest of the process (start-up only; tests put in
// their own and take it out again with nullptr).
void install_client(std::shared_ptr<ReportClient> client);
std::shared_ptr<ReportClient> installed_client();

}  // namespace ovra::reporting
