/*
 * Exposes the GTK windows and monitors through the DesktopWindows state, looking up views in the
 * application's `views` map by web view or window label. Screen geometry crosses this interface in
 * physical pixels: GDK's logical coordinates are multiplied by a scale factor on the way out and
 * divided on the way in. Floating windows are built on top of the owner's ordinary
 * `create_window`, then restyled before they are first shown. Every call touches GTK, so it
 * belongs on the main thread.
 */
#include "shell/desktop_windows.hpp"
#include "shell/gtk/application_impl.hpp"

namespace ovra::shell::gtk {

namespace {

// Converts a monitor's logical geometry to device pixels: a 1920×1080 monitor at x 1920 with scale
// 2 becomes 3840×2160 at x 3840.
ScreenRect physical(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return ScreenRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

class GtkDesktopWindows final : public DesktopWindows {
public:
    explicit GtkDesktopWindows(Application::Impl* impl) : m_impl(impl) {}

    Result<void> evaluate_script(std::string_view webview_label, const std::string& script) override {
        // `evaluate` reports nothing back, so a missing web view is caught here and turned into a
        // failure.
        if (!m_impl->view_by_webview(webview_label)) return fail("webview not found");
        m_impl->evaluate(std::string(webview_label), script);
        return {};
    }

    Result<void> create_floating_window(const WindowOptions& options) override {
        // Created hidden so the styling below is applied before GTK realizes the window;
        // `gtk_window_present` at the end then shows it.
        WindowOptions hidden = options;
        hidden.visible = false;
        if (auto created = m_impl->owner->create_window(hidden); !created) return created;
        // Looks up the main view of the new window, not an overlay.
        View* v = m_impl->view_by_window(options.label);
        if (!v) return fail("window not found");
        GtkWindow* window = GTK_WINDOW(v->window);
        // Before the window is realized: the visual and the decorations are fixed from then on.
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_resizable(window, FALSE);
        gtk_widget_set_size_request(v->window, options.width, options.height);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
        GdkScreen* screen = gtk_widget_get_screen(v->window);
        // A transparent window needs an RGBA visual; when the screen offers none, the window keeps
        // its default visual.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(v->window, rgba);
        gtk_widget_set_app_paintable(v->window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        // Together with the app-paintable window, a clear web view background lets the page's own
        // transparency show through.
        webkit_web_view_set_background_color(v->webview, &clear);
        gtk_window_present(window);
        return {};
    }

    Result<bool> is_minimized(std::string_view label) const override {
        OVRA_TRY(View * v, window(label));
        GdkWindow* gdk = gtk_widget_get_window(v->window);
        // A window that is not realized yet has no GdkWindow and counts as not minimized.
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }

    Result<void> focus_webview(std::string_view label) override {
        View* v = m_impl->view_by_webview(label);
        if (!v) return fail("webview not found");
        gtk_widget_grab_focus(GTK_WIDGET(v->webview));
        return {};
    }

    Result<void> set_always_on_top(std::string_view label) override {
        OVRA_TRY(View * v, window(label));
        gtk_window_set_keep_above(GTK_WINDOW(v->window), TRUE);
        return {};
    }

    Result<ScreenRect> outer_rect(std::string_view label) const override {
        OVRA_TRY(View * v, window(label));
        int scale = gtk_widget_get_scale_factor(v->window);
        GdkWindow* gdk = gtk_widget_get_window(v->window);
        if (gdk) {
            GdkRectangle frame{};
            // The frame extents include the window manager's decorations, so this is the outer
            // rectangle, not the client area.
            gdk_window_get_frame_extents(gdk, &frame);
            return ScreenRect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
        }
        // Before realization there is no position, so the rectangle sits at 0,0 with only the
        // requested size, e.g. 800×600 at scale 2 gives {0, 0, 1600, 1200}.
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
        return ScreenRect{0, 0, width * scale, height * scale};
    }

    Result<void> move(std::string_view label, ScreenPoint position) override {
        OVRA_TRY(View * v, window(label));
        int scale = gtk_widget_get_scale_factor(v->window);
        // Physical coordinates are divided by the window's current scale with integer division: x
        // 1001 at scale 2 moves to logical 500.
        gtk_window_move(GTK_WINDOW(v->window), position.x / scale, position.y / scale);
        return {};
    }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [_, view] : m_impl->views)
            if (!view->is_overlay) out.push_back(view->window_label);
        return out;
    }

    Result<std::vector<ScreenRect>> monitors() const override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("no display");
        std::vector<ScreenRect> out;
        // Monitors are listed in GDK's index order.
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            out.push_back(physical(gdk_display_get_monitor(display, i)));
        return out;
    }

    Result<ScreenPoint> cursor_position() const override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return fail("no pointer");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        // The scale of the monitor under the pointer converts the position; if GDK finds no
        // monitor there, scale 1 is used.
        int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return ScreenPoint{x * scale, y * scale};
    }

    Result<ScreenRect> monitor_of(std::string_view label) const override {
        OVRA_TRY(View * v, window(label));
        GdkWindow* gdk = gtk_widget_get_window(v->window);
        if (!gdk) return fail("window is not on screen");
        // The window must be realized first, which the check above enforces.
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (!monitor) return fail("window is on no monitor");
        return physical(monitor);
    }

    Result<std::optional<ScreenRect>> primary_monitor() const override {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("no display");
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Having no primary monitor is not an error: it yields an empty optional, unlike a missing
        // display.
        if (!monitor) return std::optional<ScreenRect>();
        return std::optional<ScreenRect>(physical(monitor));
    }

private:
    // Resolves a window label to its main view, failing when no window has that label.
    Result<View*> window(std::string_view label) const {
        View* v = m_impl->view_by_window(label);
        if (!v) return fail("window not found");
        return v;
    }

    Application::Impl* m_impl;
};

}  // namespace

void register_desktop_windows(Application::Impl* impl) {
    // The registry takes shared ownership; the object keeps the raw `impl` pointer, so it must not
    // outlive the application's `Impl`.
    impl->states->manage<DesktopWindows>(std::make_shared<GtkDesktopWindows>(impl));
}

}  // namespace ovra::shell::gtk
