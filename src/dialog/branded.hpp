#pragma once

// The application's own dialogs: a branded panel (icon, bold title, wrapping message, one or
// two buttons), the plainer branded alert, and the loading dialog. The GTK half lives in
// src/shell/gtk/branded_dialogs.cpp; everything here is neutral so callers and tests see no
// widget.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovra::config {
struct Icon;
}

namespace ovra::dialog {

struct ButtonPair {
    std::string primary;
    std::string secondary;
};

struct BrandedMessage {
    std::string title;
    std::string message;
    std::optional<ButtonPair> buttons;  // none: a single "OK"
    bool panel = true;                  // false: the branded alert, which has only "OK"
};

// Main thread only. Each runs its own modal loop and returns when it ends.
class BrandedDialogs {
public:
    virtual ~BrandedDialogs() = default;
    // True when the primary button (Return) ended it; Escape answers the secondary one.
    virtual bool show_branded_panel(const std::string& title, const std::string& message,
                                    const std::optional<ButtonPair>& buttons) = 0;
    virtual bool show_branded_alert(const std::string& title, const std::string& message) = 0;
    // Stays up, with no way for the user to dismiss it, until `done` is set; returns once the
    // dialog is gone.
    virtual void show_loading_dialog(const std::string& title, const std::string& message,
                                     std::shared_ptr<const std::atomic<bool>> done) = 0;
};

// Main thread only: the panel or the alert, as the message says.
void show_branded_message(BrandedDialogs& dialogs, const BrandedMessage& message);

// Runs `job` on the main thread as the only one of the application's own modals: a job that
// arrives while another runs waits until that one has ended, instead of stacking a second
// modal loop on top of it. Any thread.
void post_modal(std::function<void()> job);

// Sends show_branded_message to the main thread; any thread, returns at once.
void post_branded_message(std::shared_ptr<BrandedDialogs> dialogs, BrandedMessage message);

}  // namespace ovra::dialog

namespace ovra::shell::gtk {
// The GTK dialogs, showing `icon` (256 × 256 RGBA; an empty icon shows none). Each is
// transient for and centred on the window titled `main_window_title` while it is shown, else
// centred on the screen. Defined by the GTK half of the shell.
std::shared_ptr<dialog::BrandedDialogs> make_branded_dialogs(const config::Icon& icon,
                                                             std::string main_window_title = {});
}  // namespace ovra::shell::gtk
