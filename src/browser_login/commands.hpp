#pragma once

#include "app/command.hpp"

#include <span>

namespace ovra::browser_login {

// start_browser_login {redeem}.
std::span<const app::CommandRow> command_rows();

}  // namespace ovra::browser_login
