#pragma once

#include "shell/application.hpp"

namespace ovra::subframe_navigation {

// Lets navigations inside iframes load without the main window's policy, which then sees only
// the main frame's. Without the hook every navigation goes to the policy, logged. Main thread.
void hook_subframe_navigation(shell::Application& app);

}  // namespace ovra::subframe_navigation
