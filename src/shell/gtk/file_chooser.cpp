/*
 * Runs one native file chooser per call and turns the user's response into a coroutine result. The
 * caller's coroutine builds a one-shot channel and posts the dialog's creation to the main thread.
 * The dialog's response handler sends the answer through a Pending record that the handler's
 * destroy notify frees. The coroutine then awaits the receiver and maps a closed channel to the
 * caller's error text.
 */
#include "shell/gtk/file_chooser.hpp"

#include "runtime/oneshot.hpp"

#include <memory>

namespace ovra::shell::gtk {
namespace {

using AnswerSender = runtime::OneShot<ChooserAnswer>::Sender;

// Owned by the response handler. accepted_empty is the answer when the chooser is accepted with
// neither a filename nor a URI.
struct Pending {
    std::shared_ptr<AnswerSender> sender;
    ChooserAnswer accepted_empty;
};

// Any response other than accept, such as a cancel or the window being closed, leaves chosen
// empty, which means cancelled.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    ChooserAnswer chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
            chosen = uri;
            g_free(uri);
        } else {
            chosen = pending->accepted_empty;
        }
    }
    // The only send for this dialog, since the dialog is released right after.
    pending->sender->send(std::move(chosen));
    // The dialog was created for this one answer; its last reference goes with it.
    g_object_unref(dialog);
}

void drop_pending(gpointer data, GClosure*) {
    delete static_cast<Pending*>(data);
}

}  // namespace

runtime::Task<Result<ChooserAnswer>> run_file_chooser(std::function<GtkFileChooserNative*()> make,
                                                      ChooserAnswer accepted_empty, std::string closed_text) {
    auto channel = runtime::OneShot<ChooserAnswer>::channel();
    // Shared so that both the posted closure and the Pending record can hold the sender.
    auto shared_sender = std::make_shared<AnswerSender>(std::move(channel.first));
    runtime::post_main([make = std::move(make), accepted_empty, shared_sender] {
        GtkFileChooserNative* dialog = make();
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Pending{shared_sender, accepted_empty},
                              drop_pending, GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // Drops the coroutine's own copy, leaving the sender only with the main-thread side. Per the
    // header, closed_text is the error when the chooser goes without answering.
    shared_sender.reset();
    auto wait = channel.second.recv();
    auto answer = co_await std::move(wait);
    if (!answer) co_return fail(std::move(closed_text));
    co_return std::move(*answer);
}

}  // namespace ovra::shell::gtk
