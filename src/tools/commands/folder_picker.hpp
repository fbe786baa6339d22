#pragma once

// The system's folder chooser, as the pick_directory command needs it. The application
// registers an implementation as a state; tests register a fake.

#include "common/error.hpp"
#include "runtime/task.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ovra::tools::commands {

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // Shows a folder chooser titled `title` (no starting folder, no filters) and answers the
    // chosen folder's path, or nothing when the user cancels. Must not block the caller's thread.
    virtual runtime::Task<Result<std::optional<std::string>>> pick_folder(std::string title) = 0;
};

// The native chooser of the window shell (defined in the GTK half; main thread work is posted).
std::shared_ptr<FolderPicker> make_native_folder_picker();

}  // namespace ovra::tools::commands
