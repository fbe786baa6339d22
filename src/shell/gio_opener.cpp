/*
 * Opens a URL with the desktop's default handler through GIO's asynchronous launch. open puts the
 * URL and callback in a heap Launch and posts the start to the main thread; on_launched, called
 * when GIO finishes, turns any error into a failure and calls back.
 */
#include "shell/external_opener.hpp"

#include "runtime/task.hpp"

#include <gio/gio.h>

namespace ovra::shell {

namespace {

struct Launch {
    std::string url;
    std::function<void(Result<void>)> on_done;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the Launch, so it is freed after the callback whatever the outcome.
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* error = nullptr;
    Result<void> outcome;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        outcome = fail(error ? error->message : "no handler");
        if (error) g_error_free(error);
    }
    if (launch->on_done) launch->on_done(std::move(outcome));
}

class GioOpener final : public ExternalOpener {
public:
    void open(std::string url, std::function<void(Result<void>)> on_done) override {
        auto* launch = new Launch{std::move(url), std::move(on_done)};
        // The asynchronous form: finding the handler may ask D-Bus, which must not hold up the
        // main thread.
        runtime::post_main([launch] {
            g_app_info_launch_default_for_uri_async(launch->url.c_str(), nullptr, nullptr, on_launched, launch);
        });
    }
};

}  // namespace

std::shared_ptr<ExternalOpener> make_gio_opener() {
    return std::make_shared<GioOpener>();
}

}  // namespace ovra::shell
