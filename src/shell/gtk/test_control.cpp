// The end-to-end test control: lets a test evaluate script in a labelled web view, read window
// state and take screenshots, over the application's own session-bus connection. Only the
// end-to-end program links this file, and exports the control only in end-to-end test mode:
// the program users run carries none of it.

#include "shell/test_control.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "shell/gtk/application_impl.hpp"

#include <cairo.h>

#include <map>
#include <string>

namespace ovra::shell::gtk {

namespace {

// Must match the interface name in kXml: export_test_control looks the interface up by this name.
constexpr const char* kInterface = "ai.kavrin.ovra.TestControl";
// Each method here has a branch in on_method, and each branch parses its arguments with a
// g_variant_get format that matches these types, s for a string and i for an int.
constexpr const char* kXml = R"XML(<node>
  <interface name='ai.kavrin.ovra.TestControl'>
    <method name='Eval'>
      <arg type='s' name='webview' direction='in'/>
      <arg type='s' name='body' direction='in'/>
      <arg type='s' name='json' direction='out'/>
    </method>
    <method name='Window'>
      <arg type='s' name='window' direction='in'/>
      <arg type='s' name='json' direction='out'/>
    </method>
    <method name='Hide'>
      <arg type='s' name='window' direction='in'/>
    </method>
    <method name='Close'>
      <arg type='s' name='window' direction='in'/>
    </method>
    <method name='Resize'>
      <arg type='s' name='window' direction='in'/>
      <arg type='i' name='width' direction='in'/>
      <arg type='i' name='height' direction='in'/>
    </method>
    <method name='OpenWindow'>
      <arg type='s' name='window' direction='in'/>
      <arg type='s' name='webview' direction='in'/>
      <arg type='s' name='url' direction='in'/>
    </method>
    <method name='OpenPolicyWindow'>
      <arg type='s' name='window' direction='in'/>
      <arg type='s' name='webview' direction='in'/>
      <arg type='s' name='url' direction='in'/>
      <arg type='s' name='allowed_prefix' direction='in'/>
    </method>
    <method name='PolicyCalls'>
      <arg type='s' name='webview' direction='in'/>
      <arg type='s' name='json' direction='out'/>
    </method>
    <method name='AddAccelerator'>
      <arg type='s' name='window' direction='in'/>
      <arg type='s' name='accelerator' direction='in'/>
    </method>
    <method name='AcceleratorCount'>
      <arg type='s' name='accelerator' direction='in'/>
      <arg type='i' name='count' direction='out'/>
    </method>
    <method name='Snapshot'>
      <arg type='s' name='webview' direction='in'/>
      <arg type='s' name='path' direction='in'/>
    </method>
  </interface>
</node>)XML";

// What the policy windows were asked, by web view, and how often each test accelerator fired.
// A navigation is noted as its URL, a request for a new window as {"new_window": URL}.
std::map<std::string, json::Json> g_policy_calls;
// Keyed by the accelerator text exactly as the test wrote it, so AcceleratorCount must be asked
// with the same text.
std::map<std::string, int> g_accelerator_count;

// data is the closure's own copy of the accelerator text. Returning TRUE marks the key press
// handled.
gboolean on_test_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    ++g_accelerator_count[static_cast<const char*>(data)];
    return TRUE;
}

struct EvalCall {
    GDBusMethodInvocation* invocation;
};

// Every error goes back as G_IO_ERROR_FAILED carrying the given text, which completes the
// invocation.
void fail_call(GDBusMethodInvocation* invocation, const std::string& text) {
    g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
}

// data is the invocation itself, completed here on every path. For example, a body of "return {a:
// 1}" replies {"a":1}, while one that returns nothing replies "null".
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* invocation = static_cast<GDBusMethodInvocation*>(data);
    GError* raw = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    GErrorPtr error(raw);
    if (!value) {
        fail_call(invocation, error ? error->message : "evaluation failed");
        return;
    }
    std::string text = "null";
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        GCharPtr json_text(jsc_value_to_json(value, 0));
        // When no JSON text comes back, the reply stays "null".
        if (json_text) text = json_text.get();
    }
    g_object_unref(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
}

struct SnapshotCall {
    GDBusMethodInvocation* invocation;
    std::string path;
};

// The unique_ptr frees the call record on every return path.
void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* raw = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    GErrorPtr error(raw);
    if (!surface) {
        fail_call(call->invocation, error ? error->message : "snapshot failed");
        return;
    }
    // The path is used as the test passed it.
    cairo_status_t status = cairo_surface_write_to_png(surface, call->path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        fail_call(call->invocation, cairo_status_to_string(status));
        return;
    }
    // Snapshot has no out arguments, so the reply carries no value.
    g_dbus_method_invocation_return_value(call->invocation, nullptr);
}

// Dispatches by method name. Each branch completes the invocation exactly once, either right here
// or in its asynchronous callback.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<Application::Impl*>(data);
    std::string name(method);
    if (name == "Eval") {
        const gchar* label = nullptr;
        const gchar* body = nullptr;
        // &s borrows the strings from params, so they are valid only during this call.
        g_variant_get(params, "(&s&s)", &label, &body);
        View* view = impl->view_by_webview(label);
        if (!view) return fail_call(invocation, "no web view labelled " + std::string(label));
        // body is run as a function body, with no arguments, in the default world. The invocation
        // rides along as user data and is answered in on_eval_done.
        webkit_web_view_call_async_javascript_function(view->webview, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_eval_done, invocation);
    } else if (name == "Window") {
        const gchar* label = nullptr;
        g_variant_get(params, "(&s)", &label);
        // An unknown label gives {"exists":false} rather than an error, so a test can poll until a
        // window appears or goes away.
        json::Json state = json::Json::object();
        View* view = impl->view_by_window(label);
        state["exists"] = view != nullptr;
        if (view) {
            state["visible"] = static_cast<bool>(gtk_widget_get_visible(view->window));
            state["title"] = gtk_window_get_title(GTK_WINDOW(view->window));
            const char* uri = webkit_web_view_get_uri(view->webview);
            state["url"] = uri ? uri : "";
            state["webview"] = view->webview_label;
            int width = 0, height = 0;
            // The window's own size. content, when present, is the allocation of its layers
            // widget.
            gtk_window_get_size(GTK_WINDOW(view->window), &width, &height);
            state["width"] = width;
            state["height"] = height;
            if (view->layers) {
                state["content"] = {{"width", gtk_widget_get_allocated_width(view->layers)},
                                    {"height", gtk_widget_get_allocated_height(view->layers)}};
            }
            // The window's web views, the main one and its overlays.
            json::Json webviews = json::Json::object();
            // Every view sharing this window widget is listed under its label: the main view and
            // each of its overlays.
            for (const auto& [name, v] : impl->views) {
                if (v->window != view->window) continue;
                GtkWidget* widget = GTK_WIDGET(v->webview);
                const char* at = webkit_web_view_get_uri(v->webview);
                webviews[name] = {{"visible", static_cast<bool>(gtk_widget_get_visible(widget))},
                                  {"focused", static_cast<bool>(gtk_widget_has_focus(widget))},
                                  {"url", at ? at : ""},
                                  {"width", gtk_widget_get_allocated_width(widget)},
                                  {"height", gtk_widget_get_allocated_height(widget)}};
            }
            state["webviews"] = std::move(webviews);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json::to_compact(state).c_str()));
    } else if (name == "Hide") {
        const gchar* label = nullptr;
        g_variant_get(params, "(&s)", &label);
        View* view = impl->view_by_window(label);
        if (!view) return fail_call(invocation, "no window labelled " + std::string(label));
        // Hiding leaves the view registered, so Window still reports it as existing, with visible
        // set to false.
        gtk_widget_hide(view->window);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Close" || name == "Resize") {
        const gchar* label = nullptr;
        gint width = 0, height = 0;
        // Close carries one argument and Resize carries three, so each gets its own format.
        if (name == "Close")
            g_variant_get(params, "(&s)", &label);
        else
            g_variant_get(params, "(&sii)", &label, &width, &height);
        View* view = impl->view_by_window(label);
        if (!view) return fail_call(invocation, "no window labelled " + std::string(label));
        // Close goes through the same request as the window's close button.
        if (name == "Close")
            gtk_window_close(GTK_WINDOW(view->window));
        else
            gtk_window_resize(GTK_WINDOW(view->window), width, height);
        // The reply does not wait for the close or resize to take effect. A test reads the outcome
        // back through Window.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "OpenWindow") {
        // A plain window with the shell's page API and no init scripts of its own, so a test
        // can call from any window and web view label.
        const gchar* window = nullptr;
        const gchar* webview = nullptr;
        const gchar* url = nullptr;
        g_variant_get(params, "(&s&s&s)", &window, &webview, &url);
        WindowOptions options;
        options.label = window;
        options.title = window;
        options.webview.label = webview;
        options.webview.url = url;
        // Goes through the owner's create_window and passes any failure text back unchanged.
        if (auto created = impl->owner->create_window(options); !created)
            return fail_call(invocation, created.error().message);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "OpenPolicyWindow") {
        // A window whose main-frame policy allows one URL prefix quietly and refuses the rest,
        // noting every URL it is asked about: what reaches the policy shows in the notes. A
        // request for a new window is noted too, and refused as the shell refuses every one.
        const gchar* window = nullptr;
        const gchar* webview = nullptr;
        const gchar* url = nullptr;
        const gchar* prefix = nullptr;
        g_variant_get(params, "(&s&s&s&s)", &window, &webview, &url, &prefix);
        WindowOptions options;
        options.label = window;
        options.title = window;
        options.webview.label = webview;
        options.webview.url = url;
        std::string allowed(prefix), label(webview);
        options.webview.allows_quietly = [allowed](const std::string& to) { return to.rfind(allowed, 0) == 0; };
        options.webview.on_navigation = [allowed, label](const std::string& to) {
            // Every URL the policy is asked about is appended in order, allowed or not, under the
            // web view label. A second window with the same label adds to the same list.
            g_policy_calls[label].push_back(to);
            return to.rfind(allowed, 0) == 0;
        };
        options.webview.on_new_window = [label](const std::string& to) {
            g_policy_calls[label].push_back({{"new_window", to}});
            return false;
        };
        if (auto created = impl->owner->create_window(options); !created)
            return fail_call(invocation, created.error().message);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "PolicyCalls") {
        const gchar* label = nullptr;
        g_variant_get(params, "(&s)", &label);
        // operator[] creates a null entry for a label never asked about, and the is_array check
        // turns that into [].
        json::Json calls = g_policy_calls[label].is_array() ? g_policy_calls[label] : json::Json::array();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json::to_compact(calls).c_str()));
    } else if (name == "AddAccelerator") {
        const gchar* label = nullptr;
        const gchar* accelerator = nullptr;
        g_variant_get(params, "(&s&s)", &label, &accelerator);
        View* view = impl->view_by_window(label);
        guint key = 0;
        GdkModifierType mods{};
        // For text it cannot parse, gtk_accelerator_parse leaves key at 0.
        gtk_accelerator_parse(accelerator, &key, &mods);
        if (!view || key == 0) return fail_call(invocation, "no such window or accelerator");
        // Each call adds a new group, so adding the same accelerator twice connects it twice. Once
        // the group is added, the window holds its own reference, and the unref drops ours.
        GtkAccelGroup* group = gtk_accel_group_new();
        gtk_accel_group_connect(
            group, key, mods, GTK_ACCEL_VISIBLE,
            g_cclosure_new(G_CALLBACK(on_test_accelerator), g_strdup(accelerator),
                           reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { g_free(data); })));
        gtk_window_add_accel_group(GTK_WINDOW(view->window), group);
        g_object_unref(group);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "AcceleratorCount") {
        const gchar* accelerator = nullptr;
        g_variant_get(params, "(&s)", &accelerator);
        // An accelerator that never fired counts 0.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", g_accelerator_count[accelerator]));
    } else if (name == "Snapshot") {
        const gchar* label = nullptr;
        const gchar* path = nullptr;
        g_variant_get(params, "(&s&s)", &label, &path);
        View* view = impl->view_by_webview(label);
        if (!view) return fail_call(invocation, "no web view labelled " + std::string(label));
        // Captures only the visible region. The call record copies the path, because the borrowed
        // string ends with this call.
        webkit_web_view_get_snapshot(view->webview, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, on_snapshot_done, new SnapshotCall{invocation, path});
    } else {
        // Any other method name gets an error reply.
        fail_call(invocation, "unknown method");
    }
}

}  // namespace

}  // namespace ovra::shell::gtk

namespace ovra::shell {

// Registers the control at the application's object path plus "/TestControl" on its bus
// connection. Without a connection or a path, or if kXml fails to parse, it returns quietly with
// nothing exported. The registration id is not kept, so nothing here unregisters the object.
void export_test_control(Application& app) {
    using namespace gtk;
    Application::Impl* impl = app.m_impl.get();
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->gtk_app));
    const char* base = g_application_get_dbus_object_path(G_APPLICATION(impl->gtk_app));
    if (!bus || !base) return;
    GError* raw = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &raw);
    GErrorPtr error(raw);
    if (!node) return;
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    std::string path = std::string(base) + "/TestControl";
    g_dbus_connection_register_object(bus, path.c_str(), g_dbus_node_info_lookup_interface(node, kInterface), &vtable,
                                      impl, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    log::get("ovra_lib::shell")->info("end-to-end test control at {}", path);
}

}  // namespace ovra::shell
