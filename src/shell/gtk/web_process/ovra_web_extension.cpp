// The web-process half of the window shell. WebKitGTK's UI process learns neither which frame
// a navigation is for nor which frame asked for the microphone; this process knows both, so it
// tells the UI process over the page's message channel:
//
// - "ovra-ready": the page has this extension (sent once per page).
// - "ovra-check-navigation" (s url), from the UI before it lets an uncertain navigation go:
//   the URL is noted. When the main frame's own document request for a noted URL comes, it
//   is stopped before it leaves the process and reported back as "ovra-main-navigation"
//   (s url), so that the main window's policy decides it; a sub-frame's request goes on.
// - Media capture: a sub-frame's getUserMedia (and its older and screen-sharing kin) is
//   refused here, before it can reach WebKit, so every permission request the UI process sees
//   comes from a page's main frame. "ovra-media-origin", from the UI when such a request
//   arrives, is answered with (s origin) of the main frame's document as it is now.
// - kNativeMessage (s request, s origin), the page API's commands from a main frame: the page
//   world gets one native function for them, and this process adds the document's origin, read
//   where the page cannot touch it. The reply (s) goes back to the function's caller. This
//   spares each command the hop through the isolated relay world and keeps the UI process
//   free of a JavaScript engine of its own.
//
// Nothing here decides policy; it only reports what the UI process cannot see.

#include "shell/page_api.hpp"

#include <webkit2/webkit-web-extension.h>

#include <deque>
#include <map>
#include <string>

namespace {

// URLs the UI asked about, per page; old ones go first. An entry stays after a sub-frame used
// it: the same URL in the main frame later must still be caught.
constexpr std::size_t kNotedLimit = 512;
std::map<guint64, std::deque<std::string>> g_noted;

// Must match the shell's (src/shell/gtk/application.cpp), which drops loads of it quietly.
constexpr const char* kRefusedUri = "ovra-refused:";

bool noted(guint64 page, const std::string& url) {
    auto it = g_noted.find(page);
    if (it == g_noted.end()) return false;
    for (const auto& entry : it->second)
        if (entry == url) return true;
    return false;
}

void note(guint64 page, std::string url) {
    auto& list = g_noted[page];
    if (noted(page, url)) return;
    list.push_back(std::move(url));
    if (list.size() > kNotedLimit) list.pop_front();
}

void send(WebKitWebPage* page, GVariant* parameters, const char* name) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr, nullptr);
}

// The page's URI follows the main frame's provisional load, redirects included: a request for
// that URI, or one redirected away from it, is the main frame's document.
bool is_main_document_request(WebKitWebPage* page, const char* uri, WebKitURIResponse* redirected) {
    const char* page_uri = webkit_web_page_get_uri(page);
    if (!page_uri || !uri) return false;
    if (g_strcmp0(page_uri, uri) == 0) return true;
    return redirected && g_strcmp0(webkit_uri_response_get_uri(redirected), page_uri) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    guint64 id = webkit_web_page_get_id(page);
    if (!uri || !noted(id, uri) || !is_main_document_request(page, uri, redirected)) return FALSE;
    send(page, g_variant_new("(s)", uri), "ovra-main-navigation");
    // The request never leaves: it is pointed at a scheme nobody serves, so the load fails
    // before it commits and the page that was showing stays. (Cancelling it outright would
    // leave the main frame on an empty document.)
    webkit_uri_request_set_uri(request, kRefusedUri);
    return FALSE;
}

std::string document_origin(WebKitFrame* frame);

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "ovra-media-origin") == 0) {
        // Only a main frame can have asked (sub-frames never reach WebKit): its document's
        // origin now, read where the page cannot touch it.
        std::string origin = document_origin(webkit_web_page_get_main_frame(page));
        webkit_user_message_send_reply(
            message, webkit_user_message_new("ovra-media-origin", g_variant_new("(s)", origin.c_str())));
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), "ovra-check-navigation") != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    const char* url = nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) g_variant_get(parameters, "(&s)", &url);
    if (url) note(webkit_web_page_get_id(page), url);
    // The reply is what lets the UI go on with the navigation: the note is in place first.
    webkit_user_message_send_reply(message, webkit_user_message_new("ovra-noted", nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    send(page, nullptr, "ovra-ready");
}

// --- the page API's commands ------------------------------------------------------------------

WebKitScriptWorld* g_ipc_world = nullptr;

// One per main-frame document: the function handed to its page world holds it.
struct DocumentChannel {
    WebKitWebPage* page;  // weak: the page outlives its frames' documents
    WebKitFrame* frame;   // strong
    // The origin as last read, and the document address it was read for: read again whenever
    // the address changed, so it always belongs to the document that is calling.
    std::string origin;
    std::string origin_of_uri;
};

void drop_document_channel(gpointer data) {
    auto* channel = static_cast<DocumentChannel*>(data);
    g_object_unref(channel->frame);
    delete channel;
}

// location.origin as the document's own isolated world sees it: the page can neither replace
// nor shadow anything there.
std::string document_origin(WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_ipc_world);
    if (!context) return "";
    std::string origin;
    if (JSCValue* value = jsc_context_evaluate(context, "location.origin", -1)) {
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            origin = text;
            g_free(text);
        }
        g_object_unref(value);
    }
    g_object_unref(context);
    return origin;
}

void on_native_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* deliver = static_cast<JSCValue*>(data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    // No answer (the view went away, or the message could not travel): the caller hears null.
    const char* text = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(parameters, nullptr)
                           : nullptr;
    JSCValue* returned = nullptr;
    if (text) {
        returned = jsc_value_function_call(deliver, G_TYPE_STRING, text, G_TYPE_NONE);
    } else {
        JSCValue* none = jsc_value_new_null(jsc_value_get_context(deliver));
        returned = jsc_value_function_call(deliver, JSC_TYPE_VALUE, none, G_TYPE_NONE);
        g_object_unref(none);
    }
    if (returned) g_object_unref(returned);
    if (reply) g_object_unref(reply);
    g_object_unref(deliver);
}

void post_native(const char* request, JSCValue* deliver, gpointer data) {
    auto* channel = static_cast<DocumentChannel*>(data);
    if (!request || !deliver || !jsc_value_is_function(deliver)) return;
    const char* uri = webkit_frame_get_uri(channel->frame);
    if (channel->origin.empty() || !uri || channel->origin_of_uri != uri) {
        channel->origin = document_origin(channel->frame);
        channel->origin_of_uri = uri ? uri : "";
    }
    constexpr std::string_view kName = ovra::shell::page_api::kNativeMessage;
    webkit_web_page_send_message_to_view(
        channel->page,
        webkit_user_message_new(std::string(kName).c_str(), g_variant_new("(ss)", request, channel->origin.c_str())),
        nullptr, on_native_reply, g_object_ref(deliver));
}

// The page script takes the function and removes the global before any of the page's own
// scripts run.
constexpr const char* kNativeInstaller = R"JS((function (post, name) {
  'use strict';
  Object.defineProperty(window, name, { value: post, configurable: true, enumerable: false, writable: false });
}))JS";

void install_native_channel(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
    auto* channel = new DocumentChannel{page, WEBKIT_FRAME(g_object_ref(frame)), {}};
    JSCValue* post = jsc_value_new_function(context, "post", G_CALLBACK(post_native), channel, drop_document_channel,
                                            G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* installer = jsc_context_evaluate(context, kNativeInstaller, -1);
    if (installer && jsc_value_is_function(installer)) {
        const std::string name(ovra::shell::page_api::kNativeGlobal);
        JSCValue* result = jsc_value_function_call(installer, JSC_TYPE_VALUE, post, G_TYPE_STRING, name.c_str(),
                                                   G_TYPE_NONE);
        if (result) g_object_unref(result);
    }
    if (installer) g_object_unref(installer);
    g_object_unref(post);
}

// --- media capture ------------------------------------------------------------------------------

// Runs before any script of a sub-frame's document: the capture methods refuse at once, never
// reaching WebKit, and cannot be replaced afterwards. WebKit's permission request carries no
// frame, so this is what makes the frame of every request that does arrive known.
constexpr const char* kSubframeMediaShim = R"JS((function () {
  'use strict';
  const define = Object.defineProperty;
  const Refusal = DOMException;
  const reject = Promise.reject.bind(Promise);
  const queue = queueMicrotask;
  const refusal = () => new Refusal('Media capture is not allowed in frames', 'NotAllowedError');
  const refuse = (owner, name, value) => {
    if (!owner || typeof owner[name] !== 'function') return;
    define(owner, name, { configurable: false, enumerable: true, writable: false, value });
  };
  const promised = function () { return reject(refusal()); };
  const legacy = function (constraints, success, failure) {
    if (typeof failure === 'function') queue(() => failure(refusal()));
  };
  if (typeof MediaDevices === 'function') {
    refuse(MediaDevices.prototype, 'getUserMedia', promised);
    refuse(MediaDevices.prototype, 'getDisplayMedia', promised);
  }
  if (typeof Navigator === 'function') {
    refuse(Navigator.prototype, 'getUserMedia', legacy);
    refuse(Navigator.prototype, 'webkitGetUserMedia', legacy);
  }
}))JS";

void refuse_media_capture(JSCContext* context) {
    JSCValue* installer = jsc_context_evaluate(context, kSubframeMediaShim, -1);
    if (installer && jsc_value_is_function(installer)) {
        JSCValue* result = jsc_value_function_call(installer, G_TYPE_NONE);
        if (result) g_object_unref(result);
    }
    if (installer) g_object_unref(installer);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    if (webkit_frame_is_main_frame(frame))
        install_native_channel(context, page, frame);
    else
        refuse_media_capture(context);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_ipc_world = webkit_script_world_new_with_name(std::string(ovra::shell::page_api::kIpcWorld).c_str());
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
