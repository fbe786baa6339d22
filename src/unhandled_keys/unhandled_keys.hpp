#pragma once

#include "shell/application.hpp"

namespace ovra::unhandled_keys {

// Keys a page leaves unhandled reach the window's accelerators (the application menu's, once
// it has one) instead of the text input. Main thread.
void install_unhandled_keys(shell::Application& app);

}  // namespace ovra::unhandled_keys
