// Downloads of the web views. The engine's own choice of destination deletes an existing file
// of the same name, so each view's options decide it, and the view hears how it ended.

#include "shell/gtk/application_impl.hpp"

#include <libsoup/soup.h>

namespace ovra::shell::gtk {

namespace {

// The record shared by the three handlers of one download. It keeps the view's label rather than a
// View pointer, so each handler looks the view up again and finds nothing once that view is gone.
struct Tracked {
    Application::Impl* impl;
    std::string webview_label;
    std::string url;
    // Set by the "failed" handler and read by the "finished" one, which reports success as its
    // negation.
    bool failed = false;
};

// Null when no view carries the label any more; every caller then does nothing.
View* view_of(Tracked* tracked) {
    return tracked->impl->view_by_webview(tracked->webview_label);
}

// Gives an empty string for a null URI or for one that g_filename_from_uri cannot turn into a
// local path.
std::string path_of_uri(const char* uri) {
    if (!uri) return {};
    gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

// Returning TRUE keeps the engine from choosing a destination itself. FALSE, when the view or its
// callback is gone, leaves the engine's default. An empty path from the callback, or one that will
// not convert to a URI, cancels the download.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    View* view = view_of(tracked);
    if (!view || !view->options.download_destination) return FALSE;
    std::string path = view->options.download_destination(tracked->url, suggested ? suggested : "");
    gchar* uri = path.empty() ? nullptr : g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // A file that appeared there since the name was chosen makes the download fail rather than
    // be replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    // The same event shape that on_finished sends, with the first field false here and true there.
    // The last field is true because a destination was set.
    if (view->options.on_download) view->options.on_download(DownloadEvent{false, tracked->url, path, true});
    return TRUE;
}

// Only marks the record. The report waits for "finished", which reads the flag.
void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<Tracked*>(data)->failed = true;
}

// The path is read back from the download itself, so it is empty when no destination was ever set.
void on_finished(WebKitDownload* download, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    View* view = view_of(tracked);
    if (!view || !view->options.on_download) return;
    std::string path = path_of_uri(webkit_download_get_destination(download));
    view->options.on_download(DownloadEvent{true, tracked->url, path, !tracked->failed});
}

// The destroy notify of the "finished" handler. It frees the record once that handler goes,
// together with the download object.
void drop_tracked(gpointer data, GClosure*) {
    delete static_cast<Tracked*>(data);
}

// Finds the view by comparing widget pointers across every registered view. Downloads from views
// without download_destination get no handlers, so the engine's defaults apply to them.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    WebKitWebView* source = webkit_download_get_web_view(download);
    View* view = nullptr;
    for (const auto& [_, candidate] : impl->views)
        if (candidate->webview == source) view = candidate.get();
    if (!view || !view->options.download_destination) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The URL is empty when the download has no request or the request has no URI.
    auto* tracked = new Tracked{impl, view->webview_label, uri ? uri : "", false};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
    // The last handler owns the record: it goes with the download object.
    g_signal_connect_data(download, "finished", G_CALLBACK(on_finished), tracked, drop_tracked, GConnectFlags(0));
}

}  // namespace

// True when the MIME type cannot be shown. Otherwise true only for a Content-Disposition of
// "attachment" in any case: "Attachment; filename=x" gives true, "inline" gives false, and a
// response without headers gives false.
bool is_download(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers) return false;
    char* disposition = nullptr;
    bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) && disposition &&
                      g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// Connected once on the context. Every handler receives impl, so impl has to outlive the context's
// downloads.
void connect_downloads(Application::Impl* impl) {
    g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), impl);
}

}  // namespace ovra::shell::gtk
