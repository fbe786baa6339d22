#pragma once

#include "app/command.hpp"

#include <span>

namespace ovra::reset {

// `reset_local_configuration` (task command; the settings overlay only). Needs the
// `ResetServices` state.
std::span<const app::CommandRow> command_rows();

}  // namespace ovra::reset
