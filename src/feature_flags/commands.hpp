#pragma once

#include <span>

#include "core/command.hpp"

namespace ovra::feature_flags {

// get_desktop_feature_flags, set_desktop_feature_flags.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::feature_flags
