#pragma once

#include "core/command.hpp"

#include <span>

namespace ovra::app {

// desktop_notification_open_settings.
std::span<const core::CommandRow> notification_settings_command_rows();

}  // namespace ovra::app
