#include "app/notification_settings.hpp"

#include "main_window/main_window.hpp"

namespace ovra::app {

namespace {

// Freedesktop notifications have no standard settings panel to open; the desktop-integration
// work decides what to open per desktop (open_notification_settings_seam).
Result<void> open_notification_settings_seam() {
    return fail("notification settings cannot be opened on this desktop");
}

core::CommandResult desktop_notification_open_settings(const core::CommandContext& call, const json::Json&) {
    if (call.webview_label != main_window::kLabel) return fail("notifications require the main webview");
    if (auto opened = open_notification_settings_seam(); !opened) return std::unexpected(opened.error());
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
