#pragma once

// The window shell's application: single instance, windows with one labelled web view each,
// the local-page scheme, init scripts, IPC from pages and events to them. The GTK half
// (src/shell/gtk/application.cpp) defines Impl; nothing here needs GTK.

#include "common/error.hpp"
#include "shell/dialogs.hpp"
#include "shell/event_hub.hpp"
#include "shell/ipc.hpp"
#include "shell/menu.hpp"
#include "shell/state_registry.hpp"
#include "shell/window_host.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::shell {

// One answer of the local-page scheme.
struct LocalAsset {
    int status = 200;
    std::string mime_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};
// Path as in the URL ("/login.html"). Main thread.
using LocalAssetServer = std::function<LocalAsset(std::string_view path)>;

// Main-frame navigations and new-window requests of one web view; true lets it load. Main
// thread; must not block.
using NavigationHandler = std::function<bool(const std::string& url)>;

// A download a web view started: first when its destination is chosen, then once more when it
// has ended ("failed" is always followed by this end).
struct DownloadEvent {
    bool finished = false;
    std::string url;
    std::string path;  // the destination; empty when the engine does not know it
    bool success = true;
};

struct WebViewOptions {
    std::string label;
    std::string url;
    // Top frame, document start, in this order, after the shell's page API.
    std::vector<std::string> init_scripts;
    NavigationHandler on_navigation;  // empty: every navigation loads
    // True when on_navigation would let the URL load and do nothing else. With the sub-frame
    // hook on, such navigations load at once, in any frame; others are first told apart by
    // frame, and only the main frame's go to on_navigation. Pure; main thread.
    NavigationHandler allows_quietly;
    // Asked about a request for a new window; the window is never opened.
    NavigationHandler on_new_window;
    // A main-frame load failed (not a cancelled one). `blank`: the view has never shown a
    // document, so nothing is left on screen. Main thread.
    std::function<void(const std::string& url, bool blank)> on_load_failed;
    // Where a download of this view goes (an absolute path; empty cancels it), from the URL and
    // the name the server suggests. Unset: the engine's default, which replaces a file of the
    // same name. Main thread.
    std::function<std::string(const std::string& url, const std::string& suggested_name)> download_destination;
    std::function<void(const DownloadEvent&)> on_download;  // main thread
    // A main-frame load finished, with the page's URL. Main thread.
    std::function<void(const std::string& url)> on_load_finished;
};

struct WindowOptions {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    bool visible = true;
    WebViewOptions webview;
    // True keeps the window open (the handler may hide it instead). Main thread.
    std::function<bool()> on_close_requested;
    // The window's size changed. Main thread.
    std::function<void()> on_resized;
    // The application menu in the window's header bar; none: the system's title bar.
    std::optional<WindowMenu> menu;
};

enum class RunEvent { exit };

// A page's request for microphone or camera, with what the web process saw of its frame.
struct MediaCaptureRequest {
    bool main_frame = false;
    std::string frame_url;  // the requesting frame's document; empty when not known
    bool audio = false;
    bool video = false;
};
// True grants the request without the engine's prompt. Main thread.
using MediaCaptureDecider = std::function<bool(const MediaCaptureRequest&)>;

class Application;

// Runs on the main thread once the web engine is up. The end-to-end program exports its test
// control with one (src/shell/test_control.hpp); the product has none.
using EngineHook = void (*)(Application& app);

struct ApplicationOptions {
    std::string application_id;
    std::string local_scheme = "ovra";
    std::string local_host = "localhost";
    LocalAssetServer serve_local;
    IpcHandler on_ipc;
    // A later start of the program, in this first instance: its arguments and folder.
    std::function<void(Application& app, std::vector<std::string> args, std::string cwd)> on_second_launch;
    // Deep links of this scheme that reach the app (as a start argument, here or in a second
    // start); empty scheme: none.
    std::string deep_link_scheme;
    std::function<void(const std::string& url)> on_deep_link;
    // Runs once on the main thread before any other application event; an error ends the
    // process with "Failed to setup app: error encountered during setup hook: {e}".
    std::function<Result<void>(Application&)> setup;
    // Runs on the main thread as soon as this process is known to be the primary instance,
    // before the web engine is built: for work that may overlap with that build.
    std::function<void()> on_primary;
    std::function<void(Application&, RunEvent)> on_run_event;
    // Where the web engine keeps cookies, storage and caches.
    std::filesystem::path website_data_dir;
    std::filesystem::path website_cache_dir;
    // A certificate accepted for one host despite not chaining to a trusted root. Only the
    // build for the loopback stand-in of the hosted web app sets it.
    std::optional<std::filesystem::path> trusted_certificate;
    std::vector<std::string> trusted_certificate_hosts;
    // Set by the end-to-end program in end-to-end test mode only: the test control it exports
    // on the session bus (the engine then also gets stand-in capture devices).
    EngineHook test_control = nullptr;
    // Where the web-process extension lies ("web-extensions" beside the executable).
    std::filesystem::path web_extensions_dir;
};

class Application {
public:
    static Result<std::unique_ptr<Application>> create(ApplicationOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the event loop until the application quits; the exit status. Main thread.
    int run(int argc, char** argv);
    // Ends the event loop with this status. Any thread.
    void quit(int status = 0);

    StateRegistry& states();
    EventHub& events();
    WindowHost& windows();
    DialogService& dialogs();

    // Main thread.
    Result<void> create_window(const WindowOptions& options);

    // Web view hooks. Each applies to every web view and window of the shell, present and
    // future, from the call on; each fails when the web-process extension that tells frames
    // apart is missing (the shell's defaults then stay). Main thread.
    //
    // Sub-frame navigations load without the main-frame policy (WebViewOptions::on_navigation).
    Result<void> hook_subframe_navigation();
    // Microphone and camera requests go to `decide`; without the hook the engine denies them.
    Result<void> hook_media_capture(MediaCaptureDecider decide);
    // Keys reach the page first; those it leaves unhandled go to the window's accelerators,
    // and nowhere else.
    void install_unhandled_keys();

    struct Impl;

private:
    friend void export_test_control(Application& app);
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ovra::shell
