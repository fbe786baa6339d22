#include "shell/application.hpp"

#include "common/log.hpp"
#include "runtime/task.hpp"
#include "shell/gtk/application_impl.hpp"
#include "shell/page_api.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

namespace ovra::shell {

namespace {

auto logger() {
    return log::get("ovra_lib::shell");
}

using gtk::View;

// --- main-thread hand-off -----------------------------------------------------------------

gboolean run_main_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_main_job(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

void install_main_dispatcher() {
    runtime::set_main_dispatcher(
        [](std::function<void()> job) {
            // The destroy notify frees the job even when the source never runs.
            g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_job,
                                       new std::function<void()>(std::move(job)), drop_main_job);
        },
        std::this_thread::get_id());
}

// --- local-page scheme --------------------------------------------------------------------

void serve_local_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    if (host != impl->options.local_host || !impl->options.serve_local) {
        gtk::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such local page"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    LocalAsset asset = impl->options.serve_local(path.empty() ? "/" : path);
    GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    gtk::GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), asset.status, nullptr);
    if (!asset.mime_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), asset.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- IPC ----------------------------------------------------------------------------------

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void send_reply(PendingReply pending, const std::string& text) {
    JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

// Replies travel back from the main thread only; a command that answers on a runtime worker
// hands its reply over.
Responder::Send on_main_thread(std::function<void(const std::string&)> reply) {
    return [reply = std::move(reply)](std::string text) {
        if (runtime::is_main_thread())
            reply(text);
        else
            runtime::post_main([reply, text = std::move(text)] { reply(text); });
    };
}

// One command from a page: `request` is the page's JSON text, `origin` the document's origin as
// the web process read it outside the page's reach.
void handle_page_request(View* view, std::string_view request_text, std::string origin, Responder::Send send) {
    auto request = json::parse_strict(request_text);
    if (!request || !request->is_object() || !(*request)["cmd"].is_string()) {
        json::Json id = request && request->is_object() && request->contains("id") ? (*request)["id"] : json::Json();
        Responder(id, std::move(send)).reject("malformed IPC message");
        return;
    }
    IpcCall call;
    call.command = (*request)["cmd"].get<std::string>();
    call.args = request->contains("args") ? (*request)["args"] : json::Json();
    call.webview_label = view->webview_label;
    call.window_label = view->window_label;
    call.origin = std::move(origin);
    call.is_local = call.origin == view->app->options.local_scheme + "://" + view->app->options.local_host;
    Responder responder((*request)["id"], std::move(send));
    if (view->app->options.on_ipc)
        view->app->options.on_ipc(std::move(call), std::move(responder));
    else
        responder.reject("Command " + call.command + " not found");
}

// The relay world's message, used where the page has no native channel (no extension).
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<View*>(data);
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
    Responder::Send send = on_main_thread([pending](const std::string& text) { send_reply(pending, text); });

    std::string raw;
    if (jsc_value_is_string(value)) {
        gtk::GCharPtr text(jsc_value_to_string(value));
        raw = text.get();
    }
    auto outer = json::parse_strict(raw);
    if (!outer || !outer->is_object() || !(*outer)["request"].is_string() || !(*outer)["origin"].is_string()) {
        Responder(nullptr, send).reject("malformed IPC message");
        return TRUE;
    }
    handle_page_request(view, (*outer)["request"].get_ref<const std::string&>(),
                        (*outer)["origin"].get<std::string>(), std::move(send));
    return TRUE;
}

// The native channel's message: (s request, s origin) from the web-process extension.
void on_native_ipc_message(View* view, WebKitUserMessage* message, GVariant* parameters) {
    const char* request = nullptr;
    const char* origin = nullptr;
    g_variant_get(parameters, "(&s&s)", &request, &origin);
    auto* held = static_cast<WebKitUserMessage*>(g_object_ref(message));
    const std::string reply_name = std::string(page_api::kNativeMessage) + "-reply";
    Responder::Send send = on_main_thread([held, reply_name](const std::string& text) {
        webkit_user_message_send_reply(held,
                                       webkit_user_message_new(reply_name.c_str(), g_variant_new_string(text.c_str())));
        g_object_unref(held);
    });
    handle_page_request(view, request, origin, std::move(send));
}

// --- navigation ---------------------------------------------------------------------------

// Where the extension points a main-frame request it stopped (web_process/ovra_web_extension.cpp).
constexpr std::string_view kRefusedUri = "ovra-refused:";

struct FrameCheck {
    WebKitPolicyDecision* decision;  // strong
    Application::Impl* impl;
    std::string webview_label;
    std::string url;
};

// The extension has noted the URL: from here on the main frame's own request for it is stopped
// in the web process and comes back as "ovra-main-navigation"; a sub-frame's goes on.
void on_frame_check_noted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FrameCheck> check(static_cast<FrameCheck*>(data));
    GError* raw = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    gtk::GErrorPtr error(raw);
    if (reply) g_object_unref(reply);
    View* view = check->impl->view_by_webview(check->webview_label);
    if (reply && view) {
        webkit_policy_decision_use(check->decision);
    } else if (view && view->options.on_navigation && view->options.on_navigation(check->url)) {
        // Without the extension's answer the navigation is taken for the main frame's.
        webkit_policy_decision_use(check->decision);
    } else {
        webkit_policy_decision_ignore(check->decision);
    }
    g_object_unref(check->decision);
}

// What a frame of a page may load and the extension can tell apart by frame: web links, and
// documents a page builds itself (blob: and data:), which an embed often is.
bool needs_frame_check(const std::string& url) {
    for (std::string_view scheme : {"https:", "http:", "blob:", "data:"})
        if (url.rfind(scheme, 0) == 0) return true;
    return false;
}

// With the sub-frame hook: navigations the main-frame policy would let through quietly load at
// once; blank frames carry nothing from elsewhere; other navigations whose frame is unknown are
// held until the extension can catch them in the main frame. False when the decision is taken
// here.
bool decide_by_frame(View* view, WebKitPolicyDecision* decision, const std::string& url) {
    if (url.rfind(kRefusedUri, 0) == 0) {
        webkit_policy_decision_ignore(decision);
        return false;
    }
    if (url == "about:blank" || url == "about:srcdoc" ||
        (view->options.allows_quietly && view->options.allows_quietly(url))) {
        webkit_policy_decision_use(decision);
        return false;
    }
    if (!needs_frame_check(url) || !view->extension_ready) return true;
    auto* check = new FrameCheck{WEBKIT_POLICY_DECISION(g_object_ref(decision)), view->app, view->webview_label, url};
    webkit_web_view_send_message_to_page(
        view->webview, webkit_user_message_new("ovra-check-navigation", g_variant_new("(s)", url.c_str())), nullptr,
        on_frame_check_noted, check);
    return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* view = static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!view->options.download_destination || !gtk::is_download(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The handler may act on the link (open a browser, prompt); no window is ever opened.
        if (view->options.on_new_window) view->options.on_new_window(url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (view->app->subframe_hook && view->options.on_navigation && !decide_by_frame(view, decision, url)) return TRUE;
    if (view->options.on_navigation && !view->options.on_navigation(url)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

// A script's window.open asks for its window here, with no new-window policy decision before
// it (only a link with a target gets one): it goes to the same handler, and no window is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* view = static_cast<View*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (view->options.on_new_window) view->options.on_new_window(uri ? uri : "");
    return nullptr;
}

// Messages of the web-process extension (see web_process/ovra_web_extension.cpp).
gboolean on_extension_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* view = static_cast<View*>(data);
    std::string name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (name == "ovra-ready") {
        view->extension_ready = true;
    } else if (name == "ovra-main-navigation" && parameters &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
        const char* url = nullptr;
        g_variant_get(parameters, "(&s)", &url);
        // The main frame's request was stopped before it left; the policy decides it now, as
        // if it had seen the frame from the start.
        if (view->options.on_navigation && view->options.on_navigation(url))
            webkit_web_view_load_uri(view->webview, url);
    } else if (name == page_api::kNativeMessage && parameters &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
        on_native_ipc_message(view, message, parameters);
    } else {
        return FALSE;
    }
    return TRUE;
}

struct MediaCheck {
    WebKitPermissionRequest* request;  // strong
    Application::Impl* impl;
    std::string webview_label;
    MediaCaptureRequest asked;
};

// The extension's answer: the origin of the main frame's document, the only frame whose
// requests reach WebKit. No answer (no extension, a web process gone) proves nothing: denied.
void on_media_origin(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<MediaCheck> check(static_cast<MediaCheck*>(data));
    GError* raw = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    gtk::GErrorPtr error(raw);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
        const char* origin = nullptr;
        g_variant_get(parameters, "(&s)", &origin);
        check->asked.main_frame = true;
        check->asked.frame_url = origin ? origin : "";
    }
    if (reply) g_object_unref(reply);
    View* view = check->impl->view_by_webview(check->webview_label);
    if (view && view->app->media_decider && view->app->media_decider(check->asked))
        webkit_permission_request_allow(check->request);
    else
        webkit_permission_request_deny(check->request);
    g_object_unref(check->request);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !view->app->media_decider) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    MediaCaptureRequest asked;
    asked.audio = webkit_user_media_permission_is_for_audio_device(media);
    // Sharing the screen is a picture too: never the microphone alone.
    asked.video = webkit_user_media_permission_is_for_video_device(media) ||
                  webkit_user_media_permission_is_for_display_device(media);
    // The request carries no frame. The extension refuses capture in sub-frames before WebKit
    // sees it, so a request that arrives is a main frame's; the extension then names that
    // frame's document. Without the extension nothing proves the frame.
    if (!view->extension_ready) {
        if (view->app->media_decider(asked))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }
    auto* check =
        new MediaCheck{WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), view->app, view->webview_label, asked};
    webkit_web_view_send_message_to_page(view->webview, webkit_user_message_new("ovra-media-origin", nullptr), nullptr,
                                         on_media_origin, check);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* view = static_cast<View*>(data);
    // A new web process loads the extension again and reports in.
    view->extension_ready = false;
}

// Keys reach the page before the window's accelerators: a fresh key goes to the focused web
// view first; WebKit hands back what the page did not handle, and only then do the
// accelerators see it. The returned key still passes the web view, which WebKit expects, but
// never its text input.
gboolean on_window_key_press(GtkWidget* window, GdkEventKey* event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (!view->app->unhandled_keys) return FALSE;
    View::KeySignature key{event->time, event->keyval, event->state, event->hardware_keycode};
    if (view->key_at_page && *view->key_at_page == key) {
        view->key_at_page.reset();
        (void)gtk_window_activate_key(GTK_WINDOW(window), event);
        (void)gtk_window_propagate_key_event(GTK_WINDOW(window), event);
        return TRUE;
    }
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
    view->key_at_page = key;
    return gtk_window_propagate_key_event(GTK_WINDOW(window), event);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (uri && std::string_view(uri).starts_with(kRefusedUri)) return TRUE;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::string where = parsed ? std::string(g_uri_get_scheme(parsed)) +
                                     (g_uri_get_host(parsed) ? std::string("://") + g_uri_get_host(parsed) : "")
                               : "an invalid URL";
    if (parsed) g_uri_unref(parsed);
    // The page that was showing stays; an engine error page would hide the sign-in page.
    logger()->warn("{} could not load {}: {}", view->webview_label, where, error->message);
    if (view->options.on_load_failed) {
        // After the signal: the handler may start a new load, which the engine does not take
        // from inside its own failure report.
        auto* job = new std::function<void()>([impl = view->app, label = view->webview_label,
                                               url = std::string(uri ? uri : ""), blank = !view->committed] {
            auto* v = impl->view_by_webview(label);
            if (v && v->options.on_load_failed) v->options.on_load_failed(url, blank);
        });
        g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, job, drop_main_job);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    // A new document has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) {
        view->committed = true;
        view->app->events->forget_view(view->webview_label);
    }
    if (event == WEBKIT_LOAD_FINISHED && view->options.on_load_finished) {
        const gchar* uri = webkit_web_view_get_uri(webview);
        view->options.on_load_finished(uri ? uri : "");
    }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<View*>(data);
    return view->on_close_requested && view->on_close_requested() ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget* window, GdkEventConfigure*, gpointer data) {
    auto* view = static_cast<View*>(data);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    if (width == view->width && height == view->height) return FALSE;  // moved, not resized
    view->width = width;
    view->height = height;
    if (view->on_resized) view->on_resized();
    return FALSE;
}

void on_window_destroy(GtkWidget* window, gpointer data) {
    Application::Impl* impl = static_cast<View*>(data)->app;
    // The main view and every overlay of this window go with it.
    for (auto it = impl->views.begin(); it != impl->views.end();) {
        View* view = it->second.get();
        if (view->window != window) {
            ++it;
            continue;
        }
        impl->events->forget_view(view->webview_label);
        if (view->content) g_object_unref(view->content);
        it = impl->views.erase(it);
    }
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// --- application signals ------------------------------------------------------------------

Result<void> start_web_context(Application::Impl* impl) {
    const auto& o = impl->options;
    gtk::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", o.website_data_dir.empty() ? nullptr : o.website_data_dir.c_str(),
        "base-cache-directory", o.website_cache_dir.empty() ? nullptr : o.website_cache_dir.c_str(), nullptr));
    if (!o.website_data_dir.empty()) {
        auto cookies = (o.website_data_dir / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    impl->context = webkit_web_context_new_with_website_data_manager(data.get());
    if (!o.web_extensions_dir.empty())
        webkit_web_context_set_web_extensions_directory(impl->context, o.web_extensions_dir.c_str());
    if (!o.local_scheme.empty()) {
        webkit_web_context_register_uri_scheme(impl->context, o.local_scheme.c_str(), serve_local_request, impl,
                                               nullptr);
        // Secure so its pages count as a secure context; local so http(s) pages can neither
        // frame nor load it (frame-ancestors is not enforced on custom schemes).
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
        webkit_security_manager_register_uri_scheme_as_secure(security, o.local_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_local(security, o.local_scheme.c_str());
    }
    gtk::connect_downloads(impl);
    if (o.trusted_certificate) {
        GError* raw = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(o.trusted_certificate->c_str(), &raw);
        gtk::GErrorPtr error(raw);
        if (!cert) return fail("could not read the trusted certificate: " + std::string(error->message));
        for (const auto& host : o.trusted_certificate_hosts)
            webkit_web_context_allow_tls_certificate_for_host(impl->context, cert, host.c_str());
        g_object_unref(cert);
    }
    return {};
}

bool g_first_activation_done = false;

void on_startup(GApplication*, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    if (impl->options.on_primary) impl->options.on_primary();
    if (auto started = start_web_context(impl); !started) {
        std::fprintf(stderr, "could not start the web engine: %s\n", started.error().message.c_str());
        impl->exit_status = 1;
        g_application_quit(G_APPLICATION(impl->gtk_app));
        return;
    }
    impl->dialogs = gtk::make_dialog_service(impl->gtk_app);
    impl->states->manage<WindowHost>(impl->windows);
    impl->states->manage<EventSink>(impl->events);
    impl->states->manage<DialogService>(impl->dialogs);
    gtk::register_overlay_host(impl);
    gtk::register_desktop_windows(impl);
    if (impl->options.test_control) impl->options.test_control(*impl->owner);
    impl->started = true;
    if (!impl->options.setup) return;
    // Keeps the application alive while the setup step has no window yet.
    g_application_hold(G_APPLICATION(impl->gtk_app));
    auto result = impl->options.setup(*impl->owner);
    g_application_release(G_APPLICATION(impl->gtk_app));
    if (!result) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     result.error().message.c_str());
        std::fflush(stderr);
        impl->exit_status = 101;
        g_application_quit(G_APPLICATION(impl->gtk_app));
    }
}

void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    if (!g_first_activation_done) {
        g_first_activation_done = true;
        return;
    }
    if (impl->options.on_second_launch) impl->options.on_second_launch(*impl->owner, {}, "");
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        gtk::GCharPtr uri(g_file_get_uri(files[i]));
        if (uri) uris.emplace_back(uri.get());
    }
    for (const auto& uri : uris) {
        gtk::GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
        if (scheme && !impl->options.deep_link_scheme.empty() && impl->options.deep_link_scheme == scheme.get()) {
            if (impl->options.on_deep_link) impl->options.on_deep_link(uri);
        } else {
            logger()->info("ignored a start argument that is no {} link", impl->options.deep_link_scheme);
        }
    }
    if (!g_first_activation_done) {
        g_first_activation_done = true;
        return;
    }
    if (impl->options.on_second_launch) impl->options.on_second_launch(*impl->owner, std::move(uris), "");
}

void on_shutdown(GApplication*, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    if (impl->started && impl->options.on_run_event) impl->options.on_run_event(*impl->owner, RunEvent::exit);
}

}  // namespace

// --- Impl ---------------------------------------------------------------------------------

gtk::View* Application::Impl::view_by_webview(std::string_view label) const {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
}

gtk::View* Application::Impl::view_by_window(std::string_view label) const {
    for (const auto& [_, view] : views)
        if (view->window_label == label && !view->is_overlay) return view.get();
    return nullptr;
}

Result<void> Application::Impl::build_webview(View* v, const WebViewOptions& options) {
    v->webview_label = options.label;
    v->options = options;
    v->app = this;
    v->content = webkit_user_content_manager_new();
    const std::string world(page_api::kIpcWorld);
    const std::string handler(page_api::kIpcHandler);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(v->content, handler.c_str(),
                                                                                world.c_str())) {
        g_object_unref(v->content);
        v->content = nullptr;
        return fail("could not register the IPC handler");
    }
    g_signal_connect(v->content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_ipc_message),
                     v);
    add_script(v->content, page_api::relay_script(), world.c_str());
    add_script(v->content, page_api::page_script(), nullptr);
    for (const auto& script : options.init_scripts) add_script(v->content, script, nullptr);

    v->webview = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", v->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(v->webview);
    // getUserMedia exists only with this on; what it may reach is the media hook's decision.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (this->options.test_control) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    g_signal_connect(v->webview, "decide-policy", G_CALLBACK(on_decide_policy), v);
    g_signal_connect(v->webview, "user-message-received", G_CALLBACK(on_extension_message), v);
    g_signal_connect(v->webview, "permission-request", G_CALLBACK(on_permission_request), v);
    g_signal_connect(v->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
    g_signal_connect(v->webview, "create", G_CALLBACK(on_create), v);
    g_signal_connect(v->webview, "load-failed", G_CALLBACK(on_load_failed), v);
    g_signal_connect(v->webview, "load-changed", G_CALLBACK(on_load_changed), v);
    return {};
}

void Application::Impl::evaluate(const std::string& webview_label, const std::string& script) {
    if (auto* view = view_by_webview(webview_label))
        webkit_web_view_evaluate_javascript(view->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
}

// --- Application --------------------------------------------------------------------------

Application::Application(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
    m_impl->owner = this;
}

Application::~Application() {
    if (m_impl->context) g_object_unref(m_impl->context);
    if (m_impl->gtk_app) g_object_unref(m_impl->gtk_app);
}

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
    if (!g_application_id_is_valid(options.application_id.c_str()))
        return fail("invalid application id " + options.application_id);
    install_main_dispatcher();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    Impl* raw = impl.get();
    impl->events = std::make_shared<EventHub>(
        [raw](const std::string& label, const std::string& script) { raw->evaluate(label, script); },
        [](std::function<void()> job) { runtime::post_main(std::move(job)); });
    impl->windows = gtk::make_window_host(raw);
    impl->gtk_app = gtk_application_new(impl->options.application_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(impl->gtk_app, "startup", G_CALLBACK(on_startup), raw);
    g_signal_connect(impl->gtk_app, "activate", G_CALLBACK(on_activate), raw);
    g_signal_connect(impl->gtk_app, "open", G_CALLBACK(on_open), raw);
    g_signal_connect(impl->gtk_app, "shutdown", G_CALLBACK(on_shutdown), raw);
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

// SIGTERM and SIGINT end the app the way a quit does, so the exit event runs (and with it
// the end of every tool program still running) instead of the process simply vanishing.
static gboolean on_quit_signal(gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    g_application_quit(G_APPLICATION(impl->gtk_app));
    return G_SOURCE_CONTINUE;
}

int Application::run(int argc, char** argv) {
    guint term = g_unix_signal_add(SIGTERM, on_quit_signal, m_impl.get());
    guint interrupt = g_unix_signal_add(SIGINT, on_quit_signal, m_impl.get());
    int status = g_application_run(G_APPLICATION(m_impl->gtk_app), argc, argv);
    g_source_remove(term);
    g_source_remove(interrupt);
    return m_impl->exit_status != 0 ? m_impl->exit_status : status;
}

void Application::quit(int status) {
    Impl* impl = m_impl.get();
    runtime::post_main([impl, status] {
        impl->exit_status = status;
        g_application_quit(G_APPLICATION(impl->gtk_app));
    });
}

namespace {

Result<void> require_extension(const Application::Impl* impl) {
    const auto& dir = impl->options.web_extensions_dir;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::exists(dir / "libovra-web-extension.so", ec))
        return fail("the web process extension is missing" + (dir.empty() ? std::string() : " from " + dir.string()));
    return {};
}

}  // namespace

Result<void> Application::hook_subframe_navigation() {
    if (auto present = require_extension(m_impl.get()); !present) return present;
    m_impl->subframe_hook = true;
    return {};
}

Result<void> Application::hook_media_capture(MediaCaptureDecider decide) {
    if (auto present = require_extension(m_impl.get()); !present) return present;
    m_impl->media_decider = std::move(decide);
    return {};
}

void Application::install_unhandled_keys() {
    m_impl->unhandled_keys = true;
}

StateRegistry& Application::states() {
    return *m_impl->states;
}
EventHub& Application::events() {
    return *m_impl->events;
}
WindowHost& Application::windows() {
    return *m_impl->windows;
}
DialogService& Application::dialogs() {
    return *m_impl->dialogs;
}

Result<void> Application::create_window(const WindowOptions& options) {
    Impl* impl = m_impl.get();
    if (!impl->context) return fail("the application has not started");
    if (impl->view_by_webview(options.webview.label) || impl->view_by_window(options.label))
        return fail("a window labelled " + options.label + " already exists");

    auto view = std::make_unique<View>();
    View* v = view.get();
    v->window_label = options.label;
    v->on_close_requested = options.on_close_requested;
    v->on_resized = options.on_resized;
    if (auto built = impl->build_webview(v, options.webview); !built) return built;

    v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_application(GTK_WINDOW(v->window), impl->gtk_app);
    gtk_window_set_title(GTK_WINDOW(v->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(v->window), options.width, options.height);
    if (options.menu) gtk::install_window_menu(v->window, *options.menu);
    // The main view sits in a GtkOverlay so that child web views can cover it later.
    v->layers = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(v->layers), GTK_WIDGET(v->webview));
    gtk_container_add(GTK_CONTAINER(v->window), v->layers);
    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete_event), v);
    g_signal_connect(v->window, "key-press-event", G_CALLBACK(on_window_key_press), v);
    g_signal_connect(v->window, "configure-event", G_CALLBACK(on_configure), v);
    g_signal_connect(v->window, "destroy", G_CALLBACK(on_window_destroy), v);
    gtk_widget_show(GTK_WIDGET(v->webview));
    gtk_widget_show(v->layers);
    impl->views.emplace(v->webview_label, std::move(view));
    if (options.visible) gtk_window_present(GTK_WINDOW(v->window));
    if (!options.webview.url.empty()) webkit_web_view_load_uri(v->webview, options.webview.url.c_str());
    return {};
}

}  // namespace ovra::shell
