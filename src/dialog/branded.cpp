/*
 * Shows the application's own dialogs on the main thread one at a time. post_modal moves a job to
 * the main thread. There run_now_or_queue either runs the job or, while another modal loop is
 * running, parks it until that loop returns.
 */
#include "dialog/branded.hpp"

#include "runtime/task.hpp"

#include <deque>

namespace ovra::dialog {

namespace {

// Touched on the main thread only.
struct ModalQueue {
    bool running = false;
    std::deque<std::function<void()>> waiting;
};

ModalQueue& modal_queue() {
    static ModalQueue queue;
    return queue;
}

// A job posted from inside a running modal's loop comes back here with `running` set and is only
// queued. The outermost call then drains the queue in arrival order after its own job ends. So
// queued jobs A then B run A to completion before B opens.
void run_now_or_queue(std::function<void()> job) {
    ModalQueue& queue = modal_queue();
    if (queue.running) {
        queue.waiting.push_back(std::move(job));
        return;
    }
    queue.running = true;
    job();
    while (!queue.waiting.empty()) {
        auto next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        next();
    }
    queue.running = false;
}

}  // namespace

void show_branded_message(BrandedDialogs& dialogs, const BrandedMessage& message) {
    if (message.panel)
        (void)dialogs.show_branded_panel(message.title, message.message, message.buttons);
    else
        (void)dialogs.show_branded_alert(message.title, message.message);
}

void post_modal(std::function<void()> job) {
    runtime::post_main([job = std::move(job)]() mutable { run_now_or_queue(std::move(job)); });
}

void post_branded_message(std::shared_ptr<BrandedDialogs> dialogs, BrandedMessage message) {
    post_modal(
        [dialogs = std::move(dialogs), message = std::move(message)] { show_branded_message(*dialogs, message); });
}

}  // namespace ovra::dialog
