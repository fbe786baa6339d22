#pragma once

#include "common/error.hpp"
#include "runtime/task.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace ovra::shell::gtk {

using ChooserAnswer = std::optional<std::string>;

// Shows the chooser `make` builds, on the main thread and without a nested loop; the answer comes
// back through a one-shot channel, so neither the main thread nor a runtime worker waits for the
// user. The answer: the chosen path (its URI where it has no path), nothing when cancelled, and
// `accepted_empty` when the chooser was accepted naming nothing. `closed_text` is the error when
// the chooser goes without answering.
runtime::Task<Result<ChooserAnswer>> run_file_chooser(std::function<GtkFileChooserNative*()> make,
                                                      ChooserAnswer accepted_empty, std::string closed_text);

}  // namespace ovra::shell::gtk
