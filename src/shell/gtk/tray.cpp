#include "shell/global_shortcut.hpp"
#include "shell/gtk/application_impl.hpp"
#include "shell/menu.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <string_view>

namespace ovra::shell::gtk {

namespace {

struct ItemData {
    std::string id;
    std::shared_ptr<MenuHandler> handler;
};

void drop_item(gpointer data, GClosure*) {
    delete static_cast<ItemData*>(data);
}

void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    if (*item->handler) (*item->handler)(item->id);
}

// libayatana registers an indicator with the panel's watcher once, when the watcher's bus name
// appears. A watcher that takes its name before its object is on the bus refuses that one try
// (seen with a panel started after the app on a loaded machine), and the icon then never shows;
// the indicator still calls itself connected. So once a watcher appears, the tray asks it which
// items it holds, and while ours is not among them the indicator is made anew, which registers
// again, a few times at most. Any process can take the watcher's name, so only a list the tray
// can read and that lacks ours in every form counts as a refusal; any other answer leaves the
// registration as it is.
class AppIndicatorTray final : public Tray {
public:
    AppIndicatorTray(std::string id, TrayIcon icon, GtkWidget* menu)
        : m_id(std::move(id)),
          m_path(item_path(m_id)),
          m_icon(std::move(icon)),
          m_menu(menu),
          m_cancel(g_cancellable_new()) {}
    ~AppIndicatorTray() override {
        // A question still on its way must not come back to a tray that is gone.
        g_cancellable_cancel(m_cancel);
        g_object_unref(m_cancel);
        if (m_watch) g_bus_unwatch_name(m_watch);
        if (m_check) g_source_remove(m_check);
        if (m_bus) g_object_unref(m_bus);
        if (m_indicator) g_object_unref(m_indicator);
        g_object_unref(m_menu);
    }

    bool start() {
        if (!make_indicator()) return false;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (m_bus)
            m_watch = g_bus_watch_name_on_connection(m_bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
        return true;
    }

private:
    static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
    // Long enough for libayatana's own try to have ended, even on a busy machine.
    static constexpr guint kCheckMs = 1000;
    static constexpr int kMostChecks = 10;
    static constexpr int kMostRemakes = 3;

    // What a watcher's answer tells of our registration.
    enum class Listing { Ours, NotOurs, Unreadable };

    // libayatana puts the item on the bus (on the app's own connection, which the tray shares) at
    // this path: the id with everything but ASCII letters and digits made '_'. It registers the
    // path alone, so a watcher may hand it back without our bus name.
    static std::string item_path(const std::string& id) {
        std::string clean = id;
        for (char& c : clean)
            if (!g_ascii_isalnum(c)) c = '_';
        return "/org/ayatana/NotificationItem/" + clean;
    }

    bool make_indicator() {
        // The host reads the icon by name (in our theme folder first) or by path, never our pixels.
        AppIndicator* indicator =
            app_indicator_new(m_id.c_str(), m_icon.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator) return false;
        if (!m_icon.theme_path.empty()) app_indicator_set_icon_theme_path(indicator, m_icon.theme_path.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(m_menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        m_indicator = indicator;
        return true;
    }

    void remake_indicator() {
        // The old one goes first: both would claim the same object path on the bus.
        g_clear_object(&m_indicator);
        if (!make_indicator()) {
            stop_checking();
            return;
        }
        m_remade = true;
    }

    void stop_checking() {
        if (m_check) g_source_remove(m_check);
        m_check = 0;
    }

    // The indicator that a remake dropped said "Passive" on its way out, from the same bus name and
    // path as the new one. A watcher that held the item after all (it answered before it had taken
    // the registration, or lists it in a form not foreseen here) does not announce the same item
    // again, so its host would keep the icon hidden; once the checks end, the item says again that
    // it is active.
    void stop_checking_and_reassure() {
        stop_checking();
        if (!m_remade || !m_bus) return;
        m_remade = false;
        g_dbus_connection_emit_signal(m_bus, nullptr, m_path.c_str(), "org.kde.StatusNotifierItem", "NewStatus",
                                      g_variant_new("(s)", "Active"), nullptr);
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        self->m_checks = 0;
        self->m_remakes = 0;
        self->m_remade = false;
        if (!self->m_check) self->m_check = g_timeout_add(kCheckMs, on_check, self);
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<AppIndicatorTray*>(data)->stop_checking();
    }

    static gboolean on_check(gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        if (++self->m_checks > kMostChecks) {
            // The source ends with this return, not through g_source_remove.
            self->m_check = 0;
            self->stop_checking_and_reassure();
            return G_SOURCE_REMOVE;
        }
        if (!self->m_asking) {
            self->m_asking = true;
            g_dbus_connection_call(self->m_bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                   "Get", g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"),
                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, self->m_cancel, on_items, self);
        }
        return G_SOURCE_CONTINUE;
    }

    static void on_items(GObject* bus, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<AppIndicatorTray*>(data);
        self->m_asking = false;
        // A watcher that cannot answer yet is asked again at the next check.
        if (error) {
            g_error_free(error);
            return;
        }
        // Past the last check (or with the watcher gone) no check would follow a remake up.
        if (!self->m_check) {
            g_variant_unref(reply);
            return;
        }
        Listing listing = self->read_listing(reply);
        g_variant_unref(reply);
        if (listing == Listing::NotOurs && self->m_remakes < kMostRemakes) {
            ++self->m_remakes;
            self->remake_indicator();
        } else {
            self->stop_checking_and_reassure();
        }
    }

    // The reply is "(v)" (the call asks for that type); the list inside is checked here.
    Listing read_listing(GVariant* reply) const {
        const gchar* unique_name = g_dbus_connection_get_unique_name(m_bus);
        GVariant* items = nullptr;
        g_variant_get(reply, "(v)", &items);
        if (!unique_name || !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
            g_variant_unref(items);
            return Listing::Unreadable;
        }
        bool found = false;
        GVariantIter iter;
        g_variant_iter_init(&iter, items);
        const gchar* item = nullptr;
        while (!found && g_variant_iter_next(&iter, "&s", &item)) found = names_ours(item, unique_name);
        g_variant_unref(items);
        return found ? Listing::Ours : Listing::NotOurs;
    }

    // A watcher lists the item as our bus name alone, as our bus name followed by an object path,
    // or as the object path libayatana registered, handed back as is.
    bool names_ours(std::string_view item, std::string_view unique_name) const {
        if (item == m_path) return true;
        return item.starts_with(unique_name) && (item.size() == unique_name.size() || item[unique_name.size()] == '/');
    }

    std::string m_id;
    std::string m_path;
    TrayIcon m_icon;
    GtkWidget* m_menu;  // a reference of ours
    GCancellable* m_cancel;
    GDBusConnection* m_bus = nullptr;
    AppIndicator* m_indicator = nullptr;
    guint m_watch = 0;
    guint m_check = 0;
    int m_checks = 0;
    int m_remakes = 0;
    // The indicator was made anew since the watcher appeared, and the "Passive" its predecessor
    // said on its way out has not been answered yet.
    bool m_remade = false;
    bool m_asking = false;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string tray_icon_png() {
    constexpr int kSize = 192;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    // A ring with a dot: readable in one colour at any panel size.
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_width(cr, 22);
    cairo_arc(cr, kSize / 2.0, kSize / 2.0, kSize / 2.0 - 24, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_arc(cr, kSize / 2.0, kSize / 2.0, 26, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_png, &png);
    cairo_surface_destroy(surface);
    return png;
}

bool status_notifier_host_present() {
    GError* error = nullptr;
    bool present = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            present = owned != FALSE;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    } else {
        g_clear_error(&error);
    }
    return present;
}

Result<std::shared_ptr<Tray>> create_tray(const std::string& id, const TrayIcon& icon,
                                          const std::vector<MenuItem>& items, MenuHandler on_item) {
    auto handler = std::make_shared<MenuHandler>(std::move(on_item));
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
        g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), new ItemData{item.id, handler}, drop_item,
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    auto tray = std::make_shared<AppIndicatorTray>(id, icon, menu);
    if (!tray->start()) return fail("could not create the tray icon");
    return std::shared_ptr<Tray>(std::move(tray));
}

// --- the window's application menu ---------------------------------------------------------

namespace {

gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    on_activate(nullptr, data);
    return TRUE;
}

}  // namespace

void install_window_menu(GtkWidget* window, const WindowMenu& menu_items) {
    auto handler = std::make_shared<MenuHandler>(menu_items.on_item);
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    bool first = true;
    for (const auto& section : menu_items.sections) {
        if (!first) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        first = false;
        for (const auto& item : section) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
            g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), new ItemData{item.id, handler}, drop_item,
                                  GConnectFlags(0));
            guint key = 0;
            GdkModifierType mods{};
            if (auto parsed = parse_shortcut(item.accelerator); parsed && !item.accelerator.empty())
                gtk_accelerator_parse(to_accelerator(*parsed).c_str(), &key, &mods);
            if (key != 0) {
                // The group fires the item even while the menu is closed; the label only shows it.
                GClosure* closure =
                    g_cclosure_new(G_CALLBACK(on_accelerator), new ItemData{item.id, handler}, drop_item);
                gtk_accel_group_connect(accelerators, key, mods, GTK_ACCEL_VISIBLE, closure);
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry))), key, mods);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
    }
    gtk_widget_show_all(menu);
    g_object_unref(accelerators);

    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), gtk_window_get_title(GTK_WINDOW(window)));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);
}

}  // namespace ovra::shell::gtk
