/*
 * Offers one inline command that opens the system notification settings after checking that the
 * calling webview may use notifications; either failure is passed back unchanged.
 */
#include "app/notification_settings.hpp"

#include "notifications/notifications.hpp"

namespace ovra::app {

namespace {

core::CommandResult desktop_notification_open_settings(const core::CommandContext& call, const json::Json&) {
    if (auto caller = notifications::check_notification_caller(call.webview_label); !caller)
        return std::unexpected(caller.error());
    // The settings are opened only once the caller has passed, and success answers null.
    if (auto opened = notifications::open_notification_settings(); !opened) return std::unexpected(opened.error());
    return json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"desktop_notification_open_settings", desktop_notification_open_settings, nullptr},
};

}  // namespace

std::span<const core::CommandRow> notification_settings_command_rows() {
    return kRows;
}

}  // namespace ovra::app
