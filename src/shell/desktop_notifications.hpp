#pragma once

#include "shell/services.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace ovra::shell {

// Freedesktop notifications (org.freedesktop.Notifications) on the session bus, through GIO.
// `reply_limit` bounds every call to the server.
std::shared_ptr<NotificationService> make_desktop_notifications(
    std::string app_name, std::chrono::milliseconds reply_limit = std::chrono::seconds(5));

// The body as a server that reads markup shows it literally: "&", "<", ">", quotes escaped.
std::string escape_notification_markup(std::string_view text);

}  // namespace ovra::shell
