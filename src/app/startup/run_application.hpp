#pragma once

namespace ovra::app {

// The application role of the process: log service, the window shell with its services and
// the setup step, the application context built on its own thread, then the event loop until
// the application quits. Returns the exit status.
int run_application(int argc, char** argv);

}  // namespace ovra::app
