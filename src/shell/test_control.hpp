#pragma once

#include "shell/application.hpp"

namespace ovra::shell {

// The session-bus test control of end-to-end tests (script in a labelled web view, window
// state, screenshots). Defined in the end-to-end program only (src/shell/gtk/test_control.cpp);
// main thread.
void export_test_control(Application& app);

}  // namespace ovra::shell
