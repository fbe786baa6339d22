#pragma once

#include "shell/application.hpp"

namespace ovra::app {

// The application role of the process: log service, the window shell with its services and
// the setup step, the application context built on its own thread, then the event loop until
// the application quits. Returns the exit status. `test_control`: the end-to-end program's
// test control, exported in end-to-end test mode; the product passes none.
int run_application(int argc, char** argv, shell::EngineHook test_control = nullptr);

}  // namespace ovra::app
