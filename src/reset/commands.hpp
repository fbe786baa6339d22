#pragma once

#include "core/command.hpp"

#include <span>

namespace ovra::reset {

// `reset_local_configuration` (task command; the settings overlay only). Needs the
// `ResetServices` state.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::reset
