#pragma once

// Shared between the GTK files of the shell; nothing outside src/shell/gtk includes it.

#include "shell/application.hpp"
#include "shell/gtk/gobject_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ovra::shell::gtk {

struct View {
    std::string webview_label;
    std::string window_label;
    GtkWidget* window = nullptr;  // owned by GTK (the application holds it)
    WebKitWebView* webview = nullptr;
    WebKitUserContentManager* content = nullptr;  // one per view: tells the views apart
    WebViewOptions options;
    std::function<bool()> on_close_requested;
    std::function<void()> on_resized;
    Application::Impl* app = nullptr;
    bool committed = false;  // a document has been shown
    // A child web view layered over its window's main view; it shares the window.
    bool is_overlay = false;
    GtkWidget* layers = nullptr;  // the main view's GtkOverlay, which overlays join
    int width = 0, height = 0;    // last size seen, to report real resizes only
    // The web-process extension has reported in for this view's page.
    bool extension_ready = false;
    // The key event last handed to the web view, to recognise it when WebKit gives it back
    // unhandled.
    struct KeySignature {
        guint32 time = 0;
        guint keyval = 0;
        guint state = 0;
        guint16 keycode = 0;
        bool operator==(const KeySignature&) const = default;
    };
    std::optional<KeySignature> key_at_page;
};

}  // namespace ovra::shell::gtk

namespace ovra::shell {

struct Application::Impl {
    ApplicationOptions options;
    Application* owner = nullptr;
    GtkApplication* gtk_app = nullptr;
    WebKitWebContext* context = nullptr;
    bool started = false;
    int exit_status = 0;
    std::map<std::string, std::unique_ptr<gtk::View>, std::less<>> views;  // by web view label

    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<EventHub> events;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<DialogService> dialogs;
    bool subframe_hook = false;
    MediaCaptureDecider media_decider;
    bool unhandled_keys = false;

    gtk::View* view_by_webview(std::string_view label) const;
    // The window's main view (never an overlay).
    gtk::View* view_by_window(std::string_view label) const;
    // A web view with its content manager, scripts, IPC and handlers; the caller places it.
    Result<void> build_webview(gtk::View* view, const WebViewOptions& options);
    void evaluate(const std::string& webview_label, const std::string& script);
};

namespace gtk {
std::shared_ptr<DialogService> make_dialog_service(GtkApplication* app);
std::shared_ptr<WindowHost> make_window_host(Application::Impl* impl);
// Child web views over a window's main view (the settings overlay).
void register_overlay_host(Application::Impl* impl);
// The application menu in the window's header bar. Before the window is realized.
void install_window_menu(GtkWidget* window, const WindowMenu& menu);
// The DesktopWindows state.
void register_desktop_windows(Application::Impl* impl);
// A response the view cannot show, or one the server sends as an attachment.
bool is_download(WebKitResponsePolicyDecision* decision);
// Hands the downloads of each web view to its options' download handlers.
void connect_downloads(Application::Impl* impl);
}  // namespace gtk

}  // namespace ovra::shell
