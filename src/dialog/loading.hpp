#pragma once

#include "dialog/branded.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace ovra::dialog {

// A loading dialog opened from asynchronous code. Close it, and wait, before showing
// anything else: the next dialog must not appear under it.
class LoadingDialog {
public:
    LoadingDialog(std::shared_ptr<std::atomic<bool>> done, runtime::OneShot<bool>::Receiver acknowledgement)
        : m_done(std::move(done)), m_acknowledgement(std::move(acknowledgement)) {}

    // Ends the dialog and returns once the main thread has taken it down. A dialog whose job
    // never ran logs "Loading dialog closed without a cleanup acknowledgement".
    runtime::Task<void> close();

private:
    std::shared_ptr<std::atomic<bool>> m_done;
    runtime::OneShot<bool>::Receiver m_acknowledgement;
};

// Sends the dialog to the main thread and returns its handle at once. Any thread.
LoadingDialog open_loading_dialog(std::shared_ptr<BrandedDialogs> dialogs, std::string title, std::string message);

}  // namespace ovra::dialog
