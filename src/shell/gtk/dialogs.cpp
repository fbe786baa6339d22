/*
 * Message dialogs for the DialogService, built on GtkMessageDialog with one response per button.
 * An answer is the index of the button pressed, or -1 for any other ending. `show` always builds
 * the dialog later on the main thread and reports through a callback. `show_blocking` runs the
 * dialog in place on the main thread; on any other thread it goes through `show` and sleeps until
 * the main thread answers.
 */
#include "runtime/task.hpp"
#include "shell/gtk/application_impl.hpp"

#include <condition_variable>
#include <mutex>

namespace ovra::shell::gtk {

namespace {

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::warning: return GTK_MESSAGE_WARNING;
        case DialogKind::error: return GTK_MESSAGE_ERROR;
        case DialogKind::info: break;
    }
    // Info and any kind not listed above fall back to an info dialog.
    return GTK_MESSAGE_INFO;
}

GtkWidget* build(GtkApplication* app, const MessageDialog& d) {
    // The dialog is modal over whichever application window is active, or free-standing without
    // one.
    GtkWindow* parent = app ? gtk_application_get_active_window(app) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(d.kind), GTK_BUTTONS_NONE, "%s",
                                               d.title.c_str());
    // Texts are data: they go through "%s", never as the format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    // Each button's response id is its index: with buttons {"Cancel", "Save"}, pressing Save
    // answers 1.
    for (std::size_t i = 0; i < d.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[i].c_str(), static_cast<gint>(i));
    // Keeps the application running while a dialog is its only window.
    if (app) gtk_window_set_application(GTK_WINDOW(dialog), app);
    return dialog;
}

// Button responses are never negative, while GTK's own responses (such as the window being closed)
// are, so all of those become -1.
int answer_of(gint response) { return response >= 0 ? response : -1; }

struct Pending {
    std::function<void(int)> on_answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    // Takes ownership of the heap Pending from `show`, so it is freed when this handler returns,
    // even without a callback.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // The dialog is destroyed before the answer is reported, so the callback never sees it still
    // open.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (pending->on_answer) pending->on_answer(answer_of(response));
}

class MessageDialogs final : public DialogService {
public:
    explicit MessageDialogs(GtkApplication* app) : m_app(app) {}

    int show_blocking(const MessageDialog& dialog) override {
        if (runtime::is_main_thread()) {
            GtkWidget* w = build(m_app, dialog);
            // The nested loop of `gtk_dialog_run` keeps the main loop running until a response
            // arrives.
            gint response = gtk_dialog_run(GTK_DIALOG(w));
            gtk_widget_destroy(w);
            return answer_of(response);
        }
        struct Wait {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<int> answer;
        };
        // Shared so the callback's copy keeps the state alive no matter which side finishes first.
        auto wait = std::make_shared<Wait>();
        show(dialog, [wait](int answer) {
            std::lock_guard lock(wait->mutex);
            wait->answer = answer;
            wait->cv.notify_all();
        });
        std::unique_lock lock(wait->mutex);
        // The predicate guards against spurious wake-ups and against the answer arriving before
        // this wait starts.
        wait->cv.wait(lock, [&] { return wait->answer.has_value(); });
        return *wait->answer;
    }

    void show(const MessageDialog& dialog, std::function<void(int)> on_answer) override {
        GtkApplication* app = m_app;
        // The dialog is captured by copy, so the caller's struct may go away before the main
        // thread runs this; `show` returns at once.
        runtime::post_main([app, dialog, on_answer = std::move(on_answer)]() mutable {
            GtkWidget* w = build(app, dialog);
            g_signal_connect(w, "response", G_CALLBACK(on_response), new Pending{std::move(on_answer)});
            gtk_widget_show(w);
        });
    }

private:
    GtkApplication* m_app;
};

}  // namespace

std::shared_ptr<DialogService> make_dialog_service(GtkApplication* app) {
    return std::make_shared<MessageDialogs>(app);
}

}  // namespace ovra::shell::gtk
