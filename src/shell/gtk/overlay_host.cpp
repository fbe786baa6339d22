// Child web views over a window's main view. A GtkOverlay allocates its overlay children the
// whole of its area when they fill both ways, so an overlay follows the window's size by
// itself; "fitting" only restores that.

#include "settings/window.hpp"
#include "shell/gtk/application_impl.hpp"

namespace ovra::shell::gtk {

namespace {

// Overlays are View records that take the main view's window and window_label, are flagged
// is_overlay, and are stored in impl->views under their web view label, next to the main views.
class GtkOverlayHost final : public settings::OverlayHost {
public:
    explicit GtkOverlayHost(Application::Impl* impl) : m_impl(impl) {}

    Result<void> add_overlay(std::string_view window_label, const WebViewOptions& webview) override {
        View* main = m_impl->view_by_window(window_label);
        // Only a main view with a layers widget, the GtkOverlay, can host overlays.
        if (!main || !main->layers) return fail("window not found");
        // Labels are unique across every view, main views and overlays alike, since views share
        // one map.
        if (m_impl->view_by_webview(webview.label))
            return fail("a web view labelled " + webview.label + " already exists");
        auto view = std::make_unique<View>();
        View* v = view.get();
        v->window_label = main->window_label;
        v->window = main->window;
        v->is_overlay = true;
        // On failure the record is dropped by its unique_ptr before it is ever registered.
        if (auto built = m_impl->build_webview(v, webview); !built) return built;
        GtkWidget* widget = GTK_WIDGET(v->webview);
        fill(widget);
        gtk_overlay_add_overlay(GTK_OVERLAY(main->layers), widget);
        gtk_widget_show(widget);
        m_impl->views.emplace(v->webview_label, std::move(view));
        // Loading starts only after the view is registered, so lookups by label during the load
        // find it.
        if (!webview.url.empty()) webkit_web_view_load_uri(v->webview, webview.url.c_str());
        return {};
    }

    // Works on any registered view, main view or overlay.
    Result<void> set_webview_visible(std::string_view webview_label, bool visible) override {
        OVRA_TRY(View * v, webview(webview_label));
        gtk_widget_set_visible(GTK_WIDGET(v->webview), visible);
        return {};
    }

    Result<void> focus_webview(std::string_view webview_label) override {
        OVRA_TRY(View * v, webview(webview_label));
        gtk_widget_grab_focus(GTK_WIDGET(v->webview));
        return {};
    }

    // Refuses main views, and overlays of a different window, compared by their window widget.
    Result<void> fit_to_window(std::string_view webview_label, std::string_view window_label) override {
        OVRA_TRY(View * v, webview(webview_label));
        View* main = m_impl->view_by_window(window_label);
        if (!main) return fail("window not found");
        if (!v->is_overlay || v->window != main->window)
            return fail("webview is not an overlay of " + std::string(window_label));
        fill(GTK_WIDGET(v->webview));
        return {};
    }

private:
    // Restores the default full fill: -1, -1 unsets any size request, and zero margins leave the
    // overlay the whole area.
    static void fill(GtkWidget* widget) {
        gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
        gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
        gtk_widget_set_margin_start(widget, 0);
        gtk_widget_set_margin_end(widget, 0);
        gtk_widget_set_margin_top(widget, 0);
        gtk_widget_set_margin_bottom(widget, 0);
        gtk_widget_set_size_request(widget, -1, -1);
    }

    // The common lookup, turning a missing label into an error result.
    Result<View*> webview(std::string_view label) const {
        View* v = m_impl->view_by_webview(label);
        if (!v) return fail("webview not found");
        return v;
    }

    Application::Impl* m_impl;
};

}  // namespace

// The host is managed by impl->states and keeps impl as a raw pointer, so impl must outlive it.
void register_overlay_host(Application::Impl* impl) {
    impl->states->manage<settings::OverlayHost>(std::make_shared<GtkOverlayHost>(impl));
}

}  // namespace ovra::shell::gtk
