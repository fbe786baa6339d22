#pragma once

#include "app/command.hpp"

#include <span>

namespace ovra::app {

// desktop_notification_open_settings.
std::span<const CommandRow> notification_settings_command_rows();

}  // namespace ovra::app
