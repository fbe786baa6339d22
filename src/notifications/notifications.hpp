#pragma once

#include "common/error.hpp"
#include "core/command.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::notifications {

// On the page: "not_determined", "denied", "granted". The desktop has no permission model: a
// server that answers on the session bus is the grant, so "not determined" never comes up here.
enum class NotificationPermission { not_determined, denied, granted };
std::string_view permission_word(NotificationPermission permission);

// Only the main window's web view may post or ask: "notifications require the main webview".
Result<void> check_notification_caller(std::string_view webview_label);

// The program that opens the notification settings of the desktop named by
// XDG_CURRENT_DESKTOP (colon-separated), or nothing when it has none we know.
std::optional<std::vector<std::string>> notification_settings_command(std::string_view current_desktop);

// Opens the desktop's notification settings through GIO, never through a shell; fails with
// "notification settings cannot be opened on this desktop" where there are none.
Result<void> open_notification_settings();

// desktop_notification_show, desktop_notification_permission,
// desktop_notification_permission_state.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::notifications
