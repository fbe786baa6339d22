// The floor the app is measured against: a bare GTK window with one WebKitGTK view and nothing
// of the app. `--load URI` shows the page and stays until killed; `--roundtrip N` loads a page,
// prints "ready", and then on each SIGUSR2 times N page → native → page round trips through a
// script-message handler with a reply and prints the mean in microseconds. It stays up between
// rounds so that its rounds can alternate with the app's, both warm and neither starting or
// ending while the other is measured.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_round_trips = 0;
WebKitWebView* g_view = nullptr;

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "ok");
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

void on_measured(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "round trips failed: %s\n", error->message);
        std::exit(1);
    }
    std::printf("%.3f\n", jsc_value_to_double(value));
    std::fflush(stdout);
    g_object_unref(value);
}

gboolean measure_round(gpointer) {
    std::string body =
        "const t0 = performance.now();"
        "for (let i = 0; i < n; ++i) await window.webkit.messageHandlers.bench.postMessage('x');"
        "return (performance.now() - t0) * 1000 / n;";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "n", g_variant_new_int32(g_round_trips));
    webkit_web_view_call_async_javascript_function(g_view, body.c_str(), -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, on_measured, nullptr);
    return G_SOURCE_CONTINUE;
}

void on_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || g_round_trips == 0) return;
    g_view = view;
    std::printf("ready\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    g_unix_signal_add(SIGUSR2, measure_round, nullptr);
    std::string uri;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--load") == 0) uri = argv[i + 1];
        if (std::strcmp(argv[i], "--roundtrip") == 0) g_round_trips = std::atoi(argv[i + 1]);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_loaded), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    if (!uri.empty())
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    else
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bench</title><p>bench</p>",
                                  "http://localhost/");
    gtk_main();
    return 0;
}
