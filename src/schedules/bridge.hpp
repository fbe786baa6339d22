#pragma once

#include "core/command.hpp"

#include <span>
#include <string_view>

namespace ovra::schedules {

// Passes only for the main window's web view: "schedule commands require the main webview".
Result<void> check_schedule_caller(std::string_view webview_label);

// schedule_connect, schedule_replace, schedule_run_now, schedule_pending, schedule_unsettled,
// schedule_report_status.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::schedules
