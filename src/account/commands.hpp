#pragma once

#include <span>

#include "core/command.hpp"

namespace ovra::account {

// set_active_account, clear_active_account, is_account_signed_in.
std::span<const core::CommandRow> command_rows();

}  // namespace ovra::account
