#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovra::shell {

enum class DialogKind { info, warning, error };

struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::info;
    // Button labels, left to right; the answer is the index of the one clicked, or -1 when the
    // dialog was dismissed without a button.
    std::vector<std::string> buttons{"OK"};
};

// Native message dialogs. The GTK implementation runs them on the main thread.
class DialogService {
public:
    virtual ~DialogService() = default;
    // Blocks the caller until answered. Main thread: runs a nested loop; elsewhere: waits.
    virtual int show_blocking(const MessageDialog& dialog) = 0;
    // Returns at once; the callback runs on the main thread with the answer.
    virtual void show(const MessageDialog& dialog, std::function<void(int)> on_answer) = 0;
};

}  // namespace ovra::shell
