#pragma once

// What the GTK dialogs of the desktop integrations share: finding the window they belong to.

#include <gtk/gtk.h>

#include <string>

namespace ovra::shell::gtk {

// The shown top-level window (not a dialog) with this title, or null. Main thread only.
GtkWindow* visible_window_titled(const std::string& title);

}  // namespace ovra::shell::gtk
