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

// Where no watcher holds the item, libayatana shows a fallback icon in an XEmbed tray, and takes it
// down only when its own registration succeeds. When the tray registers the item itself the library
// never hears of it, and a panel that hosts both kinds would show the app twice. So the indicator
// keeps the fallback icon the library made and hides it while a watcher lists the item. The icon
// stays the library's: it still holds it, and hands it back to unfallback, so it is never freed
// here nor kept from the library.
//
// The library shows its icon again whenever it sees cause to, not only when the tray changes the
// icon or status: on every change of the icon theme (a desktop's theme or light/dark switch), and
// its first fallback sets one off itself from an idle callback, after the hide here has run. So
// while the item is listed the icon is hidden again as soon as anything shows it; while it is not,
// showing it is left to the library.
struct OvraIndicator {
    AppIndicator parent;
    GtkStatusIcon* fallback;  // the library's, while it holds it; cleared should it go unannounced
    gulong visible_handler;   // on the fallback icon, while there is one
    gboolean listed;
};

struct OvraIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(OvraIndicator, ovra_indicator, APP_INDICATOR_TYPE)

OvraIndicator* as_ovra_indicator(AppIndicator* indicator) {
    return G_TYPE_CHECK_INSTANCE_CAST(indicator, ovra_indicator_get_type(), OvraIndicator);
}

// Shown as the library shows it (hidden only while the item is passive), unless the panel lists it.
void show_fallback_as_due(OvraIndicator* self) {
    if (!self->fallback) return;
    bool passive = app_indicator_get_status(&self->parent) == APP_INDICATOR_STATUS_PASSIVE;
    // The library's fallback is a GtkStatusIcon, deprecated or not.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(self->fallback, !self->listed && !passive);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void keep_hidden_while_listed(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
    auto* self = static_cast<OvraIndicator*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // Hiding it notifies again, and finds it hidden.
    if (self->listed && gtk_status_icon_get_visible(icon)) gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Lets go of the icon without touching the library's hold on it: no reference was taken.
void forget_fallback(OvraIndicator* self) {
    if (!self->fallback) return;
    g_signal_handler_disconnect(self->fallback, self->visible_handler);
    g_object_remove_weak_pointer(G_OBJECT(self->fallback), reinterpret_cast<gpointer*>(&self->fallback));
    self->fallback = nullptr;
    self->visible_handler = 0;
}

// Should the library drop the icon without handing it back, the weak pointer clears it here, and the
// handler goes with the icon.
void watch_fallback(OvraIndicator* self, GtkStatusIcon* icon) {
    forget_fallback(self);
    if (!icon) return;
    self->fallback = icon;
    g_object_add_weak_pointer(G_OBJECT(icon), reinterpret_cast<gpointer*>(&self->fallback));
    self->visible_handler = g_signal_connect(icon, "notify::visible", G_CALLBACK(keep_hidden_while_listed), self);
}

GtkStatusIcon* ovra_indicator_fallback(AppIndicator* indicator) {
    OvraIndicator* self = as_ovra_indicator(indicator);
    auto* parent = APP_INDICATOR_CLASS(ovra_indicator_parent_class);
    watch_fallback(self, parent->fallback ? parent->fallback(indicator) : nullptr);
    // The library may fall back after the tray's own registration was taken: after its start-up
    // race, or when a watcher answers its own try with an error late.
    if (self->listed) show_fallback_as_due(self);
    return self->fallback;
}

void ovra_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    OvraIndicator* self = as_ovra_indicator(indicator);
    if (icon == self->fallback) forget_fallback(self);
    auto* parent = APP_INDICATOR_CLASS(ovra_indicator_parent_class);
    if (parent->unfallback) parent->unfallback(indicator, icon);
}

// An icon the library still holds may outlive the indicator.
void ovra_indicator_dispose(GObject* object) {
    forget_fallback(as_ovra_indicator(APP_INDICATOR(object)));
    G_OBJECT_CLASS(ovra_indicator_parent_class)->dispose(object);
}

void ovra_indicator_init(OvraIndicator* self) {
    self->fallback = nullptr;
    self->visible_handler = 0;
    self->listed = FALSE;
}

void ovra_indicator_class_init(OvraIndicatorClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = ovra_indicator_dispose;
    klass->parent_class.fallback = ovra_indicator_fallback;
    klass->parent_class.unfallback = ovra_indicator_unfallback;
}

// Whether a watcher lists the item now.
void set_listed(AppIndicator* indicator, bool listed) {
    OvraIndicator* self = as_ovra_indicator(indicator);
    if (bool(self->listed) == listed) return;
    self->listed = listed;
    show_fallback_as_due(self);
}

// libayatana registers an indicator with the panel's watcher itself, once, when the watcher's bus
// name appears, and that one try can be lost: a watcher that takes its name before its object is
// on the bus refuses it (a panel started after the app on a loaded machine), and a start-up race
// inside the library can leave it with no watcher to ask at all (a panel there before the app).
// The indicator still calls itself connected and the icon never shows. So once a watcher appears,
// the tray asks it which items it holds, and while ours is not among them asks it to register the
// item that is on the bus, a few times at most. Any process can take the watcher's name, so only
// a list the tray can read and that lacks ours in every form counts as a refusal; any other answer
// leaves the registration as it is.
//
// The indicator is never made anew for this: the library can still hold the old one (while its own
// registration waits for an answer, and for good after that race), which keeps the object path, so
// the new one could not go on the bus, and the item the watcher lists would vanish with the old.
//
// Once the tray has heard its item listed it stops asking: a watcher drops an item only when the
// item's connection goes, which is the app's own, or when the watcher itself goes, which the name
// watch sees (a new owner of the name comes as the old one vanishing and the new one appearing).
class AppIndicatorTray final : public Tray {
public:
    AppIndicatorTray(std::string id, GtkWidget* menu)
        : m_id(std::move(id)), m_path(item_path(m_id)), m_menu(menu), m_cancel(g_cancellable_new()) {}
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

    bool start(const TrayIcon& icon) {
        // The host reads the icon by name (in our theme folder first) or by path, never our pixels.
        // As app_indicator_new makes it, of our own type; the category is the one the library
        // names APP_INDICATOR_CATEGORY_APPLICATION_STATUS.
        m_indicator = APP_INDICATOR(g_object_new(ovra_indicator_get_type(), "id", m_id.c_str(), "icon-name",
                                                 icon.name.c_str(), "category", "ApplicationStatus", nullptr));
        if (!m_indicator) return false;
        if (!icon.theme_path.empty()) app_indicator_set_icon_theme_path(m_indicator, icon.theme_path.c_str());
        app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (m_bus)
            m_watch = g_bus_watch_name_on_connection(m_bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
        return true;
    }

private:
    static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
    // Long enough for libayatana's own try to have ended, even on a busy machine.
    static constexpr guint kCheckMs = 1000;
    static constexpr int kMostChecks = 10;
    static constexpr int kMostRegistrations = 3;
    static constexpr int kAskMs = 2000;
    // A watcher may take its time over a registration; the checks wait for it rather than pile up
    // registrations behind it.
    static constexpr int kRegisterMs = 10000;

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

    void stop_checking() {
        if (m_check) g_source_remove(m_check);
        m_check = 0;
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        self->m_checks = 0;
        self->m_registrations = 0;
        if (!self->m_check) self->m_check = g_timeout_add(kCheckMs, on_check, self);
    }

    // What was asked of the watcher that went is no question for the next one. The library puts up
    // its fallback icon only when it holds none, and it may hold the one hidden here.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        set_listed(self->m_indicator, false);
        self->stop_checking();
        if (!self->m_asking) return;
        g_cancellable_cancel(self->m_cancel);
        g_object_unref(self->m_cancel);
        self->m_cancel = g_cancellable_new();
        self->m_asking = false;
    }

    static gboolean on_check(gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        if (++self->m_checks > kMostChecks) {
            // The source ends with this return, not through g_source_remove.
            self->m_check = 0;
            return G_SOURCE_REMOVE;
        }
        if (!self->m_asking) self->ask_items(on_items);
        return G_SOURCE_CONTINUE;
    }

    void ask_items(GAsyncReadyCallback on_answer) {
        m_asking = true;
        g_dbus_connection_call(m_bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, kAskMs, m_cancel, on_answer, this);
    }

    // One answer from the bus, freed with it.
    struct Answer {
        GVariant* reply = nullptr;
        GError* error = nullptr;
        Answer(GObject* bus, GAsyncResult* result) {
            reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        }
        ~Answer() {
            if (reply) g_variant_unref(reply);
            if (error) g_error_free(error);
        }
    };

    // The tray an answer is for; null when the question was called off (the tray may be gone), or
    // when checking has ended meanwhile, since no check would follow the answer up.
    static AppIndicatorTray* still_checking(const Answer& answer, gpointer data) {
        if (answer.error && g_error_matches(answer.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return nullptr;
        auto* self = static_cast<AppIndicatorTray*>(data);
        self->m_asking = false;
        return self->m_check ? self : nullptr;
    }

    static void on_items(GObject* bus, GAsyncResult* result, gpointer data) {
        Answer answer(bus, result);
        AppIndicatorTray* self = still_checking(answer, data);
        // A watcher that cannot answer yet is asked again at the next check.
        if (!self || !answer.reply) return;
        Listing listing = self->read_listing(answer.reply);
        if (listing == Listing::Ours) set_listed(self->m_indicator, true);
        if (listing == Listing::NotOurs && self->m_registrations < kMostRegistrations)
            self->ask_own_item();
        else
            self->stop_checking();
    }

    // Only a listing of ours counts here: a watcher may answer a registration before it lists the
    // item, and registering again at once would spend the tries on one that is on its way. The
    // next check goes on as before.
    static void on_items_after_registration(GObject* bus, GAsyncResult* result, gpointer data) {
        Answer answer(bus, result);
        AppIndicatorTray* self = still_checking(answer, data);
        if (!self || !answer.reply || self->read_listing(answer.reply) != Listing::Ours) return;
        set_listed(self->m_indicator, true);
        self->stop_checking();
    }

    // The watcher is asked to register only an item that answers at our own bus name: a path with
    // nothing behind it yet would be listed as an item that is not there.
    void ask_own_item() {
        const gchar* unique_name = g_dbus_connection_get_unique_name(m_bus);
        if (!unique_name) return;
        m_asking = true;
        g_dbus_connection_call(m_bus, unique_name, m_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, kAskMs, m_cancel, on_own_item, this);
    }

    static void on_own_item(GObject* bus, GAsyncResult* result, gpointer data) {
        Answer answer(bus, result);
        AppIndicatorTray* self = still_checking(answer, data);
        // Not on the bus yet: the next check starts over.
        if (!self || !answer.reply) return;
        GVariant* id = nullptr;
        g_variant_get(answer.reply, "(v)", &id);
        bool ours = g_variant_is_of_type(id, G_VARIANT_TYPE_STRING) && self->m_id == g_variant_get_string(id, nullptr);
        g_variant_unref(id);
        if (ours) self->register_item();
    }

    // From the connection the item is on, so the watcher pairs the path with the bus name that
    // serves it.
    void register_item() {
        ++m_registrations;
        m_asking = true;
        g_dbus_connection_call(m_bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", m_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kRegisterMs,
                               m_cancel, on_registered, this);
    }

    // Whether the watcher took it shows in its list, which is asked for at once on a success: the
    // fallback icon comes down then, not at the next check.
    static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
        Answer answer(bus, result);
        AppIndicatorTray* self = still_checking(answer, data);
        if (self && answer.reply) self->ask_items(on_items_after_registration);
    }

    // The reply is "(v)" (the call asks for that type); the list inside is checked here. A watcher
    // hands back the object path libayatana registered as is, or names the item by a bus name of
    // ours, alone or followed by a path: the unique one, or the application's well-known one,
    // which the same connection owns.
    Listing read_listing(GVariant* reply) const {
        const gchar* unique_name = g_dbus_connection_get_unique_name(m_bus);
        GVariant* items = nullptr;
        g_variant_get(reply, "(v)", &items);
        if (!unique_name || !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
            g_variant_unref(items);
            return Listing::Unreadable;
        }
        std::string well_known = app_bus_name();
        bool found = false;
        GVariantIter iter;
        g_variant_iter_init(&iter, items);
        const gchar* item = nullptr;
        while (!found && g_variant_iter_next(&iter, "&s", &item))
            found = item == m_path || names_bus(item, unique_name) || names_bus(item, well_known);
        g_variant_unref(items);
        return found ? Listing::Ours : Listing::NotOurs;
    }

    // The well-known name the application owns on the connection the item is on (its id), or
    // empty when it owns none there.
    std::string app_bus_name() const {
        GApplication* app = g_application_get_default();
        if (!app || !g_application_get_is_registered(app) || g_application_get_dbus_connection(app) != m_bus) return {};
        const gchar* id = g_application_get_application_id(app);
        return id ? id : "";
    }

    static bool names_bus(std::string_view item, std::string_view name) {
        return !name.empty() && item.starts_with(name) && (item.size() == name.size() || item[name.size()] == '/');
    }

    std::string m_id;
    std::string m_path;
    GtkWidget* m_menu;  // a reference of ours
    GCancellable* m_cancel;
    GDBusConnection* m_bus = nullptr;
    AppIndicator* m_indicator = nullptr;
    guint m_watch = 0;
    guint m_check = 0;
    int m_checks = 0;
    int m_registrations = 0;
    // A question to the watcher or to our own item is on its way; the checks wait for its answer.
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
    auto tray = std::make_shared<AppIndicatorTray>(id, menu);
    if (!tray->start(icon)) return fail("could not create the tray icon");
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
