#include "dialog/loading.hpp"

#include "common/log.hpp"

namespace ovra::dialog {

runtime::Task<void> LoadingDialog::close() {
    m_done->store(true);
    auto receive = m_acknowledgement.recv();
    auto acknowledged = co_await std::move(receive);
    if (!acknowledged)
        log::get("ovra_lib::dialog::loading")->warn("Loading dialog closed without a cleanup acknowledgement");
}

LoadingDialog open_loading_dialog(std::shared_ptr<BrandedDialogs> dialogs, std::string title, std::string message) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = runtime::OneShot<bool>::channel();
    // The sender rides in a shared box: the job is copied into a std::function, and a sender
    // dropped with an unrun job closes the channel, which close() reports.
    auto box = std::make_shared<runtime::OneShot<bool>::Sender>(std::move(sender));
    post_modal([dialogs = std::move(dialogs), title = std::move(title), message = std::move(message), done, box] {
        dialogs->show_loading_dialog(title, message, done);
        box->send(true);
    });
    return LoadingDialog(std::move(done), std::move(receiver));
}

}  // namespace ovra::dialog
