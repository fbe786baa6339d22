// The desktop around the window: tray and menu over the session bus, notifications through a
// real notification server, the quick-ask pill on the global hot key, and downloads.

#include "e2e/app_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace ovra::e2e {
namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

GVariant* bus_call(App& app, const std::string& name, const std::string& path, const char* interface,
                   const char* method, GVariant* args, std::string* error_text = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(app.bus().connection(), name.c_str(), path.c_str(), interface, method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
        if (error_text) *error_text = error->message;
        g_error_free(error);
    }
    return reply;
}

// The property's value, unwrapped from its variant; null when the call failed.
GVariant* get_property(App& app, const std::string& name, const std::string& path, const char* interface,
                       const char* property) {
    GVariant* reply =
        bus_call(app, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The first object of the service, depth first, that implements a StatusNotifierItem.
std::string find_item_path(App& app, const std::string& service, const std::string& path) {
    GVariant* reply = bus_call(app, service, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (!reply) return "";
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    if (!node) return "";
    std::string found;
    if (g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem")) found = path;
    for (GDBusNodeInfo** child = node->nodes; found.empty() && child && *child; ++child)
        found = find_item_path(app, service, (path == "/" ? "" : path) + "/" + (*child)->path);
    g_dbus_node_info_unref(node);
    return found;
}

struct MenuEntry {
    int id = 0;
    std::string label;
};

// The tray menu as the StatusNotifier host reads it: the registered item, its dbusmenu, the
// layout's top-level entries that are not separators.
struct TrayMenu {
    std::string service;
    std::string path;
    std::vector<MenuEntry> entries;
    std::string icon_name;
    std::string icon_theme_path;
    // The item's Status, as its properties answer all at once.
    std::string status;
};

std::string string_property(App& app, const std::string& service, const std::string& path, const char* property) {
    GVariant* value = get_property(app, service, path, "org.kde.StatusNotifierItem", property);
    if (!value) return "";
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

// A property of all that the item at the path answers at once; empty when it does not answer or
// lacks that string.
std::string string_of_all_properties(App& app, const std::string& service, const std::string& path,
                                     const char* property) {
    GVariant* reply = bus_call(app, service, path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return "";
    std::string text;
    GVariant* all = g_variant_get_child_value(reply, 0);
    const gchar* value = nullptr;
    if (g_variant_is_of_type(all, G_VARIANT_TYPE_VARDICT) && g_variant_lookup(all, property, "&s", &value))
        text = value;
    g_variant_unref(all);
    g_variant_unref(reply);
    return text;
}

std::optional<TrayMenu> read_tray_menu(App& app) {
    GVariant* items = get_property(app, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!items) return std::nullopt;
    std::vector<std::string> registered;
    if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, items);
        const gchar* text = nullptr;
        while (g_variant_iter_next(&iter, "&s", &text)) registered.emplace_back(text);
    } else if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING)) {
        // A watcher that declares the list one string joins the items with ",".
        std::istringstream joined(g_variant_get_string(items, nullptr));
        for (std::string item; std::getline(joined, item, ',');) registered.push_back(item);
    }
    g_variant_unref(items);
    for (const auto& item : registered) {
        // "{bus name}{object path}", a bare bus name (the host then looks for the item itself), or
        // a bare object path, which names no bus: the item is then looked for at the app's.
        auto slash = item.find('/');
        std::string service = slash == 0 ? App::kBusName : item.substr(0, slash);
        std::string path = slash == std::string::npos ? find_item_path(app, service, "/") : item.substr(slash);
        if (path.empty()) continue;
        GVariant* id = get_property(app, service, path, "org.kde.StatusNotifierItem", "Id");
        if (!id) continue;
        std::string item_id = g_variant_get_string(id, nullptr);
        g_variant_unref(id);
        if (item_id != "ovra-tray") continue;
        GVariant* menu_path = get_property(app, service, path, "org.kde.StatusNotifierItem", "Menu");
        if (!menu_path) return std::nullopt;
        TrayMenu menu;
        menu.service = service;
        menu.path = g_variant_get_string(menu_path, nullptr);
        g_variant_unref(menu_path);
        menu.icon_name = string_property(app, service, path, "IconName");
        menu.icon_theme_path = string_property(app, service, path, "IconThemePath");
        menu.status = string_of_all_properties(app, service, path, "Status");
        const gchar* no_names[] = {nullptr};
        GVariant* layout = bus_call(app, service, menu.path, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, no_names));
        if (!layout) return std::nullopt;
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 child_id = 0;
            GVariant* props = nullptr;
            GVariant* grand = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &child_id, &props, &grand);
            const gchar* label = nullptr;
            const gchar* type = nullptr;
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "type", "&s", &type);
            if (!(type && std::string(type) == "separator")) menu.entries.push_back({child_id, label ? label : ""});
            g_variant_unref(props);
            g_variant_unref(grand);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        return menu;
    }
    return std::nullopt;
}

// A symbolic icon, which the panel recolours for a dark or a light background, from the theme
// folder shipped beside the executable.
void expect_symbolic_icon(const TrayMenu& menu) {
    EXPECT_EQ(menu.icon_name, "ai.kavrin.ovra-symbolic");
    EXPECT_TRUE(
        fs::is_regular_file(fs::path(menu.icon_theme_path) / "hicolor/scalable/apps/ai.kavrin.ovra-symbolic.svg"))
        << "IconThemePath: '" << menu.icon_theme_path << "'";
}

const SessionService kTrayHost{{"status-notifier-watcher"}, "org.kde.StatusNotifierWatcher"};

bool group_is_gone(pid_t group) {
    return kill(-group, 0) == -1 && errno == ESRCH;
}

TEST(TrayEndToEnd, TheMenuOffersFiveItemsAndQuitLeavesNothingRunning) {
    App app(OVRA_DESKTOP_E2E_EXE, {}, {kTrayHost});
    std::optional<TrayMenu> menu;
    ASSERT_TRUE(eventually([&] {
        menu = read_tray_menu(app);
        return menu && menu->entries.size() == 5;
    })) << app.log();
    std::vector<std::string> labels;
    for (const auto& entry : menu->entries) labels.push_back(entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show App", "Settings", "Check for Updates", "About Ovra", "Quit"}));
    EXPECT_EQ(count_of(app.log(), "no StatusNotifier host"), 0u);
    expect_symbolic_icon(*menu);

    pid_t group = app.pid();
    GVariant* clicked =
        bus_call(app, menu->service, menu->path, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", menu->entries.back().id, "clicked", g_variant_new_int32(0), 0u));
    if (clicked) g_variant_unref(clicked);
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0)) << app.log();
    // The web processes and anything a tool started went with it.
    EXPECT_TRUE(eventually([&] { return group_is_gone(group); }, 10s));
}

// xdotool's "getwindowgeometry --shell" of the first shown window with that exact title, run on
// the display; empty when none appeared.
std::map<std::string, int> window_geometry(const std::string& display, const fs::path& dir, const std::string& title) {
    fs::path out = dir / "geometry.txt";
    fs::remove(out);
    Child xdotool(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "getwindowgeometry", "--shell"},
        {{"DISPLAY", display}}, out);
    std::map<std::string, int> geometry;
    if (xdotool.wait_exit(20s) != std::optional<int>(0)) return geometry;
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return geometry;
}

TEST(TrayEndToEnd, AboutShowsTheBrandedAlertOverTheMainWindow) {
    fs::path home = make_temp_dir("ovra-about");
    OwnDisplay display(home);
    App app(OVRA_DESKTOP_E2E_EXE, {{"DISPLAY", display.name}}, {kTrayHost});
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    std::optional<TrayMenu> menu;
    ASSERT_TRUE(eventually([&] {
        menu = read_tray_menu(app);
        return menu && menu->entries.size() == 5;
    })) << app.log();
    auto main_window = window_geometry(display.name, home, app.window("ovra-window")["title"].get<std::string>());
    ASSERT_FALSE(main_window.empty());

    GVariant* clicked = bus_call(app, menu->service, menu->path, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", menu->entries[3].id, "clicked", g_variant_new_int32(0), 0u));
    if (clicked) g_variant_unref(clicked);
    auto about = window_geometry(display.name, home, "About Ovra");
    ASSERT_FALSE(about.empty()) << app.log();
    EXPECT_EQ(about["WIDTH"], 460);
    EXPECT_GE(about["HEIGHT"], 168) << "icon, title and message above the button";
    // Centred on the main window, not in a corner of the screen.
    EXPECT_NEAR(about["X"] + about["WIDTH"] / 2, main_window["X"] + main_window["WIDTH"] / 2, 2);
    EXPECT_NEAR(about["Y"] + about["HEIGHT"] / 2, main_window["Y"] + main_window["HEIGHT"] / 2, 2);

    EXPECT_TRUE(app.running());
    std::error_code ec;
    fs::remove_all(home, ec);
}

// What the scripted watcher saw, as a host sees it (see tests/peers/late_status_notifier_watcher.py).
struct WatcherRecord {
    int registrations = -1;
    std::vector<std::string> statuses;
    int answers_to_items = -1;
    int failures = -1;
};

WatcherRecord read_watcher_record(App& app) {
    auto read = [&](const char* property, const GVariantType* type) {
        GVariant* value = get_property(app, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                       "ai.kavrin.ovra.tests.WatcherRecord", property);
        if (value && !g_variant_is_of_type(value, type)) {
            g_variant_unref(value);
            value = nullptr;
        }
        return value;
    };
    WatcherRecord record;
    if (GVariant* value = read("Registrations", G_VARIANT_TYPE_INT32)) {
        record.registrations = g_variant_get_int32(value);
        g_variant_unref(value);
    }
    if (GVariant* value = read("Statuses", G_VARIANT_TYPE_STRING_ARRAY)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const gchar* text = nullptr;
        while (g_variant_iter_next(&iter, "&s", &text)) record.statuses.emplace_back(text);
        g_variant_unref(value);
    }
    if (GVariant* value = read("AnswersToItems", G_VARIANT_TYPE_INT32)) {
        record.answers_to_items = g_variant_get_int32(value);
        g_variant_unref(value);
    }
    if (GVariant* value = read("Failures", G_VARIANT_TYPE_INT32)) {
        record.failures = g_variant_get_int32(value);
        g_variant_unref(value);
    }
    return record;
}

// A panel started after the app: the real watcher, or the scripted one, which puts its object on
// the bus some time after taking its name and lists the items it holds in the form given.
struct LatePanel {
    std::string name;
    SessionService watcher;
    bool scripted = false;
    // The watcher lists the tray's item from its first registration on, in a form the tray may or
    // may not have foreseen: the tray has no cause to register again, nor to take the item back.
    bool registers_once = false;
    // The display also has an XEmbed tray, where the indicator library docks its fallback icon
    // while no watcher holds the item.
    bool xembed_tray = false;
    // Once the item is listed the desktop switches the icon theme, as on a light/dark change.
    bool icon_theme_switch = false;
    // The watcher answers the indicator library's registration with an error, once the item is
    // listed through the tray's own.
    bool late_failure = false;
    // The panel is there before the app, as after a restart of the app alone.
    bool before_the_app = false;
};

// `answer_after`: the seconds the watcher takes to answer a registration, listing the item only
// then. `fail_first`: the seconds after which it answers the first registration (the indicator
// library's) with an error; empty when it takes it.
LatePanel scripted_panel(const std::string& name, const std::string& delay, const std::string& listing,
                         bool registers_once, const std::string& answer_after = "0",
                         const std::string& fail_first = "") {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(OVRA_SOURCE_DIR) + "/tests/peers/late_status_notifier_watcher.py", delay,
                                  listing, answer_after};
    if (!fail_first.empty()) argv.push_back(fail_first);
    LatePanel panel{name, {argv, "org.kde.StatusNotifierWatcher"}, true, registers_once};
    panel.late_failure = !fail_first.empty();
    return panel;
}

LatePanel beside_an_xembed_tray(LatePanel panel) {
    panel.name += ", beside an XEmbed tray";
    panel.xembed_tray = true;
    return panel;
}

LatePanel there_before_the_app(LatePanel panel) {
    panel.name += ", there before the app";
    panel.before_the_app = true;
    return panel;
}

LatePanel with_icon_theme_switch(LatePanel panel) {
    panel.name += ", with an icon theme switch";
    panel.icon_theme_switch = true;
    return panel;
}

// An XEmbed system tray on a display of its own, since the tray selection is display-wide (see
// tests/peers/xembed_tray.py), and there the desktop's XSETTINGS manager when asked for (see
// tests/peers/xsettings_manager.py).
class XEmbedTray {
public:
    explicit XEmbedTray(bool with_settings = false)
        : m_dir(make_temp_dir("ovra-xembed-tray")),
          m_state(m_dir / "state"),
          m_display(m_dir),
          m_tray({"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/peers/xembed_tray.py", m_state.string()},
                 {{"DISPLAY", m_display.name}}, m_dir / "xembed_tray.log", true) {
        if (m_tray.read_line() != "ready") throw std::runtime_error("the XEmbed tray did not start");
        if (!with_settings) return;
        m_settings = Child({"/usr/bin/python3", std::string(OVRA_SOURCE_DIR) + "/tests/peers/xsettings_manager.py",
                            "Adwaita", "hicolor"},
                           {{"DISPLAY", m_display.name}}, m_dir / "xsettings_manager.log", true);
        if (m_settings.read_line() != "ready") throw std::runtime_error("the XSETTINGS manager did not start");
    }
    ~XEmbedTray() {
        m_settings.stop();
        m_tray.stop();
        m_display.server.stop();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    const std::string& display() const { return m_display.name; }
    // Once the settings say so, every GTK client on the display reloads its icon theme.
    bool switch_icon_theme() {
        if (m_settings.pid() <= 0) return false;
        kill(m_settings.pid(), SIGUSR1);
        return m_settings.read_line().starts_with("switched ");
    }
    // The windows docked in it and shown now.
    std::size_t shown() const { return count_of(read_text(m_state), " shown\n"); }
    std::string state() const { return "docked: '" + read_text(m_state) + "'"; }

private:
    fs::path m_dir;
    fs::path m_state;
    OwnDisplay m_display;
    Child m_tray;
    Child m_settings;
};

// While a watcher lists the item, whether the fallback icon beside it stays hidden over `span`:
// shown for at most `longest` at a stretch (a user sees two icons that long), and hidden at the end.
testing::AssertionResult fallback_stays_hidden(const XEmbedTray& xembed, std::chrono::milliseconds span,
                                               std::chrono::milliseconds longest = 2500ms) {
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + span;
    std::optional<Clock::time_point> shown_since;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (xembed.shown() == 0)
            shown_since.reset();
        else if (!shown_since)
            shown_since = now;
        else if (now - *shown_since > longest)
            return testing::AssertionFailure() << "the listed item and a fallback icon; " << xembed.state();
        std::this_thread::sleep_for(50ms);
    }
    // Not one that is on its way down.
    if (!eventually([&] { return xembed.shown() == 0; }, 500ms))
        return testing::AssertionFailure() << "the listed item and a fallback icon; " << xembed.state();
    return testing::AssertionSuccess();
}

// Launch at login often starts the app before the panel: the panel that comes up later gets the
// same symbolic icon as one that was there first, also when its watcher takes its bus name before
// its object is there and so refuses the tray's first registration. Any process can take the
// watcher's name: one that answers in a shape the tray does not expect leaves the app running and
// the item as it was, and a host never hears the item go passive while the app runs. However late
// the watcher answers a registration, the item it lists is the one on the bus, with its menu.
// Beside an XEmbed tray the app shows one icon: the fallback one while no watcher holds the item,
// and none there while a watcher lists it, whoever registered it and whatever shows the fallback
// icon again meanwhile: a switch of the icon theme, or a panel there first whose watcher fails the
// indicator library's registration late.
TEST(TrayEndToEnd, WithoutATrayHostTheAppSaysSoOnceAndAPanelStartedLaterGetsTheSymbolicIcon) {
    const std::vector<LatePanel> panels{
        {"status-notifier-watcher", kTrayHost},
        scripted_panel("object a second after the name", "1", "item", false),
        scripted_panel("lists the object path alone", "0", "path", true),
        scripted_panel("declares the list one string", "0", "string", true),
        // It answers that it lacks the item it took: the tray registers again, which the watcher
        // takes for the same item and does not announce.
        scripted_panel("lists an item only a while after it registered", "0", "slow", false),
        // The tray finds its item missing while the registration still waits for its answer.
        scripted_panel("answers a registration three seconds late", "0", "item", false, "3"),
        scripted_panel("lists the item under the app's well-known name", "0", "name", true),
        beside_an_xembed_tray({"status-notifier-watcher", kTrayHost}),
        // The library's own registration is refused, so it never takes its fallback icon down.
        beside_an_xembed_tray(scripted_panel("object a second after the name", "1", "item", false)),
        // The library shows its fallback icon again on every change of the icon theme.
        beside_an_xembed_tray(
            with_icon_theme_switch(scripted_panel("object a second after the name", "1", "item", false))),
        // The library makes its fallback icon only then, once the tray's own registration is
        // listed.
        beside_an_xembed_tray(there_before_the_app(
            scripted_panel("fails the library's registration three seconds late", "0", "item", false, "0", "3"))),
    };
    // A row that fails ends alone; the next one still runs.
    auto check = [](const LatePanel& panel) {
        std::optional<XEmbedTray> xembed;
        std::map<std::string, std::string> env;
        if (panel.xembed_tray) {
            xembed.emplace(panel.icon_theme_switch);
            env["DISPLAY"] = xembed->display();
        }
        std::vector<SessionService> first;
        if (panel.before_the_app) first.push_back(panel.watcher);
        App app(OVRA_DESKTOP_E2E_EXE, env, first);
        ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
        std::size_t no_host_said = panel.before_the_app ? 0 : 1;
        if (!panel.before_the_app) {
            // Said once the tray is built.
            ASSERT_TRUE(eventually([&] { return count_of(app.log(), "no StatusNotifier host") == 1; }, 5s))
                << app.log();
            EXPECT_TRUE(app.running());
            if (xembed) {
                ASSERT_TRUE(eventually([&] { return xembed->shown() == 1; }))
                    << "no fallback icon; " << xembed->state();
            }
            app.start_service(panel.watcher);
        }
        std::optional<TrayMenu> menu;
        ASSERT_TRUE(eventually([&] {
            menu = read_tray_menu(app);
            return menu && menu->entries.size() == 5;
        })) << app.log();
        expect_symbolic_icon(*menu);
        EXPECT_EQ(menu->status, "Active");
        EXPECT_EQ(count_of(app.log(), "no StatusNotifier host"), no_host_said);
        if (panel.scripted) {
            // Once the tray has heard its item listed it is done; what it did with that answer has
            // reached the watcher before the app's test control answers the call after it.
            ASSERT_TRUE(eventually([&] { return read_watcher_record(app).answers_to_items >= 1; })) << app.log();
            EXPECT_TRUE(app.eval("ovra-window", "return true;").ok) << app.log();
            EXPECT_TRUE(app.running()) << app.log();
            menu = read_tray_menu(app);
            ASSERT_TRUE(menu && menu->entries.size() == 5) << app.log();
            EXPECT_EQ(menu->status, "Active");
            auto record = read_watcher_record(app);
            EXPECT_EQ(std::count(record.statuses.begin(), record.statuses.end(), "Passive"), 0)
                << "the host hid the item; statuses: " << testing::PrintToString(record.statuses);
            if (panel.registers_once) {
                EXPECT_EQ(record.registrations, 1);
                EXPECT_EQ(record.statuses, std::vector<std::string>{});
            }
        }
        if (!xembed) return;
        EXPECT_TRUE(eventually([&] { return xembed->shown() == 0; }))
            << "the listed item and a fallback icon; " << xembed->state();
        if (panel.icon_theme_switch) {
            ASSERT_TRUE(xembed->switch_icon_theme());
            EXPECT_TRUE(fallback_stays_hidden(*xembed, 3s));
        }
        if (panel.late_failure) {
            ASSERT_TRUE(eventually([&] { return read_watcher_record(app).failures == 1; }, 10s)) << app.log();
            EXPECT_TRUE(fallback_stays_hidden(*xembed, 3s));
        }
        // With the panel gone, the fallback icon is all there is.
        app.stop_services();
        EXPECT_TRUE(eventually([&] { return xembed->shown() == 1; })) << "no fallback icon; " << xembed->state();
        EXPECT_TRUE(app.running()) << app.log();
    };
    for (const auto& panel : panels) {
        SCOPED_TRACE(panel.name);
        check(panel);
    }
}

TEST(MenuEndToEnd, CtrlQInTheMainWindowQuits) {
    fs::path home = make_temp_dir("ovra-menu");
    OwnDisplay display(home);
    App app(OVRA_DESKTOP_E2E_EXE, {{"DISPLAY", display.name}});
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    auto window = app.window("ovra-window");
    ASSERT_TRUE(window["visible"].get<bool>());
    ASSERT_EQ(app.run_in_session({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(app.pid()),
                                  "--name", window["title"].get<std::string>(), "windowfocus", "--sync", "key",
                                  "--clearmodifiers", "ctrl+q"}),
              std::optional<int>(0));
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0)) << app.log();
    std::error_code ec;
    fs::remove_all(home, ec);
}

// --- notifications ----------------------------------------------------------------------------

json::Json show_args(const std::string& body, const std::string& user) {
    return {{"title", "Build done"}, {"body", body}, {"userId", user}};
}

TEST(NotificationsEndToEnd, ReachTheServerEscapedAndOnlyForTheActiveAccount) {
    App app(OVRA_DESKTOP_E2E_EXE, {}, {{{"dunst"}, "org.freedesktop.Notifications"}});
    ASSERT_TRUE(app.wait_until("ovra-window", "return typeof window.__OVRA__ === 'object';")) << app.log();
    fs::path monitored = fs::temp_directory_path() / ("ovra-notify-" + std::to_string(getpid()) + ".log");
    fs::remove(monitored);
    Child monitor(
        {"dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
        app.env(), monitored);
    ASSERT_TRUE(eventually([&] { return !read_text(monitored).empty(); }, 10s));

    EXPECT_EQ(app.invoke("ovra-window", "desktop_notification_permission_state"), json::Json({{"ok", "granted"}}));
    EXPECT_EQ(app.invoke("ovra-window", "desktop_notification_show", show_args("<b>5 & 6</b>", "e2e-test-account")),
              json::Json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] {
        std::string seen = read_text(monitored);
        return seen.find("string \"Build done\"") != std::string::npos &&
               seen.find("string \"&lt;b&gt;5 &amp; 6&lt;/b&gt;\"") != std::string::npos;
    })) << read_text(monitored);

    auto other = app.invoke("ovra-window", "desktop_notification_show", show_args("never shown", "someone-else"));
    EXPECT_NE(other.value("error", "").find("notification account does not match the active account"),
              std::string::npos)
        << other;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_text(monitored).find("never shown"), std::string::npos);
    fs::remove(monitored);
}

// --- quick ask ------------------------------------------------------------------------------

TEST(QuickAskEndToEnd, TheHotKeyOpensThePillWhichHandsTheQuestionToTheMainWindow) {
    StandIn standin;
    fs::path home = make_temp_dir("ovra-quick-ask");
    write_text(home / "config/ai.kavrin.ovra/settings.json",
               R"({"search_shortcut": "Ctrl+Alt+Shift+F9", "launch_at_startup": false})");
    // The key grab and the pill's focus are display-wide: a display of the test's own.
    OwnDisplay display(home);
    App app(OVRA_DESKTOP_E2E_EXE,
            standin.environment({{"XDG_CONFIG_HOME", (home / "config").string()}, {"DISPLAY", display.name}}));
    ASSERT_TRUE(app.wait_until("ovra-window", "return document.readyState === 'complete';")) << app.log();
    ASSERT_TRUE(app.open("ovra-window", standin.origin() + "/")) << app.log();

    ASSERT_EQ(app.run_in_session({"xdotool", "key", "--clearmodifiers", "ctrl+alt+shift+F9"}), std::optional<int>(0));
    ASSERT_TRUE(eventually([&] { return app.window("search").value("visible", false); })) << app.log();
    auto pill = app.window("search");
    EXPECT_EQ(pill["width"], 600);
    EXPECT_EQ(pill["height"], 102);
    ASSERT_TRUE(app.wait_until("search", "return typeof window.__ovraRevealSearch === 'function';")) << app.log();

    app.eval("search", R"js(
        const input = document.getElementById("search");
        input.value = "  what is due this week?  ";
        input.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter", bubbles: true}));
        return true;
    )js");
    ASSERT_TRUE(eventually([&] { return !app.window("search").value("visible", true); })) << app.log();
    ASSERT_TRUE(app.wait_until("ovra-window", "return location.hash.startsWith('#quickask=');")) << app.log();
    auto taken = app.eval_json("ovra-window", R"js(
        return await window.__OVRA__.core.invoke("take_quick_ask", {nonce: location.hash.slice("#quickask=".length)});
    )js");
    EXPECT_EQ(taken, "what is due this week?");
    std::error_code ec;
    fs::remove_all(home, ec);
}

// --- downloads ------------------------------------------------------------------------------

// A loopback server: /report.txt is a whole file; /broken breaks off mid-body with a reset.
constexpr const char* kDownloadServer = R"py(
import http.server, os, socketserver, socket, struct, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b"fresh"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if self.path == "/report.txt":
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        # Enough for the engine to sniff the type and turn the load into a download.
        self.wfile.write(b"10000\r\n" + b"x" * 0x10000 + b"\r\n")
        self.wfile.flush()
        # Only once the download has written what came, so that the reset fails a download and
        # not the load the engine is still turning into one.
        def written():
            for n in os.listdir(sys.argv[1]):
                try:
                    if n.startswith("broken") and os.path.getsize(os.path.join(sys.argv[1], n)) >= 0x10000: return True
                except OSError: pass
            return False
        for _ in range(600):
            if written(): break
            time.sleep(0.05)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())
        self.close_connection = True
    def log_message(self, *a): pass
# A thread per connection: one the engine keeps open must not hold up the next download.
s = socketserver.ThreadingTCPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)py";

// The desktop's file manager as far as a reveal needs it: ShowItems, recorded. No file manager
// runs headless, so this one answers on the app's bus from a thread of the test.
class FileManagerStub {
public:
    explicit FileManagerStub(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [this] { return m_owned; });
    }
    ~FileManagerStub() {
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
    }
    bool owned() {
        std::lock_guard lock(m_mutex);
        return m_owned;
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FileManagerStub*>(data);
        if (std::string(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(self->m_mutex);
            while (g_variant_iter_next(uris, "&s", &uri)) self->m_shown.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static void on_name(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FileManagerStub*>(data);
        std::lock_guard lock(self->m_mutex);
        self->m_owned = true;
        self->m_changed.notify_all();
    }

    void run() {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        if (bus) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_name,
                                         nullptr, this, nullptr);
            g_main_loop_run(m_loop);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_owned = false;
    std::vector<std::string> m_shown;
};

TEST(DownloadsEndToEnd, NameClashesGetNewNamesAndThePageHearsEachOutcome) {
    fs::path home = make_temp_dir("ovra-downloads");
    fs::path dl = home / "dl";
    write_text(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + dl.string() + "\"\n");
    write_text(dl / "report.txt", "precious");
    Child server({"/usr/bin/python3", "-c", kDownloadServer, dl.string()}, {}, home / "server.log", true);
    std::string port = server.read_line();
    ASSERT_FALSE(port.empty());
    std::string base = "http://127.0.0.1:" + port;

    App app(OVRA_DESKTOP_E2E_EXE, {{"XDG_CONFIG_HOME", (home / "config").string()}});
    ASSERT_TRUE(app.wait_until("ovra-window", "return typeof window.__OVRA__ === 'object';")) << app.log();
    app.eval("ovra-window", R"js(
        window.__feedback = [];
        window.__ovraDownloadFeedback = (r) => window.__feedback.push(r);
        window.__download = (url) => {
            const a = document.createElement("a");
            a.href = url;
            a.download = "";
            document.body.append(a);
            a.click();
            a.remove();
        };
        return true;
    )js");
    for (int round = 1; round <= 2; ++round) {
        app.eval("ovra-window",
                 "window.__download(" + json::to_compact(json::Json(base + "/report.txt")) + "); return true;");
        ASSERT_TRUE(app.wait_until("ovra-window", "return window.__feedback.length === " + std::to_string(round) + ";"))
            << app.log();
    }
    auto feedback = app.eval_json("ovra-window", "return window.__feedback;");
    ASSERT_EQ(feedback.size(), 2u);
    EXPECT_EQ(feedback[0]["name"], "report (1).txt");
    EXPECT_EQ(feedback[1]["name"], "report (2).txt");
    for (const auto& f : feedback) {
        EXPECT_EQ(f["success"], true);
        EXPECT_EQ(f["mac"], false);
        EXPECT_EQ(f["id"].get<std::string>().size(), 36u);
    }
    EXPECT_EQ(read_text(dl / "report.txt"), "precious");
    EXPECT_EQ(read_text(dl / "report (1).txt"), "fresh");
    EXPECT_EQ(read_text(dl / "report (2).txt"), "fresh");

    app.eval("ovra-window", "window.__download(" + json::to_compact(json::Json(base + "/broken")) + "); return true;");
    ASSERT_TRUE(app.wait_until("ovra-window", "return window.__feedback.length === 3;")) << app.log();
    EXPECT_EQ(app.eval_json("ovra-window", "return window.__feedback[2];"),
              json::Json::parse(R"({"id":null,"mac":false,"name":null,"success":false})"));

    // Removed since: the reveal says so rather than opening an empty folder.
    fs::remove(dl / "report (1).txt");
    auto reveal = app.invoke("ovra-window", "reveal_download", {{"id", feedback[0]["id"]}});
    EXPECT_NE(reveal.value("error", "").find("The downloaded file has moved or was removed"), std::string::npos)
        << reveal;
    // Present: the file manager is asked to show exactly that file.
    FileManagerStub files(app.env().at("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(files.owned());
    EXPECT_EQ(app.invoke("ovra-window", "reveal_download", {{"id", feedback[1]["id"]}}), json::Json({{"ok", nullptr}}));
    gchar* uri = g_filename_to_uri((dl / "report (2).txt").c_str(), nullptr, nullptr);
    EXPECT_EQ(files.shown(), std::vector<std::string>{uri});
    g_free(uri);
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace ovra::e2e
