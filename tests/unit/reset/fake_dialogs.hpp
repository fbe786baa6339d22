#pragma once

#include "shell/dialogs.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace ovra::testing {

// Records every dialog; blocking dialogs answer `answer` (after running `while_open`), and
// the callbacks of non-blocking ones wait in `pending` for the test to answer them.
class FakeDialogs final : public shell::DialogService {
public:
    int show_blocking(const shell::MessageDialog& dialog) override {
        {
            std::lock_guard lock(mutex);
            shown.push_back(dialog);
        }
        if (while_open) while_open();
        return answer;
    }
    void show(const shell::MessageDialog& dialog, std::function<void(int)> on_answer) override {
        std::lock_guard lock(mutex);
        shown.push_back(dialog);
        pending.push_back(std::move(on_answer));
    }
    // Answers the oldest open non-blocking dialog.
    void answer_next(int button) {
        std::function<void(int)> callback;
        {
            std::lock_guard lock(mutex);
            callback = std::move(pending.front());
            pending.erase(pending.begin());
        }
        callback(button);
    }

    std::mutex mutex;
    std::vector<shell::MessageDialog> shown;
    std::vector<std::function<void(int)>> pending;
    int answer = 0;
    std::function<void()> while_open;
};

}  // namespace ovra::testing
