#pragma once

#include "core/command.hpp"

#include <span>

namespace ovra::skills {

// skill_sync_bundle, skill_cache_retain, skill_execute_script.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::skills
