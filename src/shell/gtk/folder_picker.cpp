// The native folder chooser behind pick_directory: a GtkFileChooserNative shown on the main
// thread without a nested loop; the answer comes back through a one-shot channel, so neither the
// main thread nor a runtime worker waits for the user.

#include "tools/commands/folder_picker.hpp"
#include "shell/gtk/file_chooser.hpp"

#include <gtk/gtk.h>

namespace ovra::tools::commands {
namespace {

using Answer = std::optional<std::string>;

runtime::Task<Result<Answer>> pick_on_main(std::string title) {
    auto make = [title] {
        return gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
                                           nullptr);
    };
    return shell::gtk::run_file_chooser(std::move(make), std::nullopt, "the folder chooser closed without an answer");
}

class GtkFolderPicker : public FolderPicker {
public:
    runtime::Task<Result<Answer>> pick_folder(std::string title) override { return pick_on_main(std::move(title)); }
};

}  // namespace

std::shared_ptr<FolderPicker> make_native_folder_picker() {
    return std::make_shared<GtkFolderPicker>();
}

}  // namespace ovra::tools::commands
