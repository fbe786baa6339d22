#pragma once

#include "core/command.hpp"

#include <span>

namespace ovra::browser_login {

// start_browser_login {redeem}.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::browser_login
