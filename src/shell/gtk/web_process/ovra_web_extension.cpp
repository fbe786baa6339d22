// The web-process half of the window shell. WebKitGTK's UI process learns neither which frame
// a navigation is for nor which frame asked for the microphone; this process knows both, so it
// tells the UI process over the page's message channel:
//
// - "ovra-ready": the page has this extension (sent once per page).
// - "ovra-check-navigation" (s url), from the UI before it lets an uncertain navigation go:
//   the URL is noted. When the main frame's own document request for a noted URL comes, it
//   is stopped before it leaves the process and reported back as "ovra-main-navigation"
//   (s url), so that the main window's policy decides it; a sub-frame's request goes on.
// - "ovra-media-request" (b main frame, s frame URL, b audio, b video), sent just before a
//   frame's getUserMedia reaches WebKit, so the UI can tie the permission request that follows
//   to the frame that made it.
//
// Nothing here decides policy; it only reports what the UI process cannot see.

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

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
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

// --- media capture ------------------------------------------------------------------------------

struct FrameRef {
    WebKitWebPage* page;  // weak: the page outlives its frames' documents
    WebKitFrame* frame;   // strong
    bool main;
};

void drop_frame_ref(gpointer data) {
    auto* ref = static_cast<FrameRef*>(data);
    g_object_unref(ref->frame);
    delete ref;
}

void announce_media(gboolean audio, gboolean video, gpointer data) {
    auto* ref = static_cast<FrameRef*>(data);
    const char* uri = webkit_frame_get_uri(ref->frame);
    send(ref->page, g_variant_new("(bsbb)", ref->main, uri ? uri : "", audio, video), "ovra-media-request");
}

// Runs before any script of the document. The announcement sits inside the method itself, so
// a page cannot reach getUserMedia without it; the property cannot be replaced afterwards.
constexpr const char* kMediaShim = R"JS((function (announce) {
  'use strict';
  const apply = Reflect.apply;
  const define = Object.defineProperty;
  const wrap = (owner, name, read) => {
    if (!owner || typeof owner[name] !== 'function') return;
    const original = owner[name];
    define(owner, name, {
      configurable: false, enumerable: true, writable: false,
      value: function () {
        const wanted = read(arguments[0]);
        announce(wanted.audio, wanted.video);
        return apply(original, this, arguments);
      },
    });
  };
  const read = (c) => ({ audio: !!(c && c.audio), video: !!(c && c.video) });
  if (typeof MediaDevices === 'function') wrap(MediaDevices.prototype, 'getUserMedia', read);
  if (typeof Navigator === 'function') {
    wrap(Navigator.prototype, 'getUserMedia', read);
    wrap(Navigator.prototype, 'webkitGetUserMedia', read);
  }
}))JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    auto* ref = new FrameRef{page, WEBKIT_FRAME(g_object_ref(frame)), webkit_frame_is_main_frame(frame) != FALSE};
    JSCValue* announce = jsc_value_new_function(context, "announce", G_CALLBACK(announce_media), ref, drop_frame_ref,
                                                G_TYPE_NONE, 2, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN);
    JSCValue* installer = jsc_context_evaluate(context, kMediaShim, -1);
    if (installer && jsc_value_is_function(installer)) {
        JSCValue* result = jsc_value_function_call(installer, JSC_TYPE_VALUE, announce, G_TYPE_NONE);
        if (result) g_object_unref(result);
    }
    if (installer) g_object_unref(installer);
    g_object_unref(announce);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
