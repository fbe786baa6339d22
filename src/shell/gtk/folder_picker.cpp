// The native folder chooser behind pick_directory: a GtkFileChooserNative shown on the main
// thread without a nested loop; the answer comes back through a one-shot channel, so neither the
// main thread nor a runtime worker waits for the user.

#include "runtime/oneshot.hpp"
#include "tools/commands/folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace ovra::tools::commands {
namespace {

using Answer = std::optional<std::string>;
using AnswerSender = runtime::OneShot<Answer>::Sender;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* sender = static_cast<std::shared_ptr<AnswerSender>*>(data);
    Answer chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
            chosen = uri;
            g_free(uri);
        }
    }
    (*sender)->send(std::move(chosen));
    // The dialog was created for this one answer; its last reference goes with it.
    g_object_unref(dialog);
}

void drop_sender(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<AnswerSender>*>(data); }

runtime::Task<Result<Answer>> pick_on_main(std::string title) {
    auto [sender, receiver] = runtime::OneShot<Answer>::channel();
    auto shared_sender = std::make_shared<AnswerSender>(std::move(sender));
    runtime::post_main([title, shared_sender] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                              new std::shared_ptr<AnswerSender>(shared_sender), drop_sender, GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    shared_sender.reset();
    auto answer = co_await receiver.recv();
    if (!answer) co_return fail("the folder chooser closed without an answer");
    co_return std::move(*answer);
}

class GtkFolderPicker : public FolderPicker {
public:
    runtime::Task<Result<Answer>> pick_folder(std::string title) override { return pick_on_main(std::move(title)); }
};

}  // namespace

std::shared_ptr<FolderPicker> make_native_folder_picker() { return std::make_shared<GtkFolderPicker>(); }

}  // namespace ovra::tools::commands
