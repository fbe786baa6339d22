#pragma once

#include "common/log.hpp"

namespace ovra::core {

// The log service's settings at start-up: Info and above, to standard output and to
// "<log_dir>/ovra-desktop.log", rotated at 5,000,000 bytes keeping at most 3 files, UTC time
// stamps.
log::LogSettings log_settings();

}  // namespace ovra::core
