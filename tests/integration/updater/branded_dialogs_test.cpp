// The branded panel and alert in real GTK windows under Xvfb: what they show, where they
// appear, and which keys answer them. The update prompts and the About message are these.

#include "config/app_context.hpp"
#include "dialog/branded.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovra::dialog {
namespace {

// Same run-once idle job as the dispatcher below installs; the destroy notify deletes the
// std::function afterwards.
gboolean run_job(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Depth-first search by widget name that returns the first match in child order, or null. The list
// from gtk_container_get_children is freed but its widgets are not, as the list holds no
// references to them.
GtkWidget* find_named(GtkWidget* widget, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* at = children; at && !found; at = at->next) found = find_named(GTK_WIDGET(at->data), name);
    g_list_free(children);
    return found;
}

void collect_buttons(GtkWidget* widget, std::vector<std::string>& labels) {
    // Only mapped buttons count, so hidden ones are left out. The recursion stops at a button, so
    // its own child widgets are never searched.
    if (GTK_IS_BUTTON(widget) && gtk_widget_get_mapped(widget)) {
        labels.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* at = children; at; at = at->next) collect_buttons(GTK_WIDGET(at->data), labels);
    g_list_free(children);
}

// Returns the first mapped GtkDialog among the toplevels, or null; the plain main window is never
// a match.
GtkWindow* shown_dialog() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at && !found; at = at->next)
        if (GTK_IS_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data))) found = GTK_WINDOW(at->data);
    g_list_free(windows);
    return found;
}

// A key press as the window system would deliver it to the dialog.
void press(GtkWindow* window, guint keyval) {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    // A keycode for the keyval makes the event resemble real hardware input; with no mapping the
    // keycode stays 0.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event takes its own reference to the window, which gdk_event_free drops again.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Delivers the event synchronously through GTK's normal handling, so the dialog's key handling
    // reacts as it would to a real press.
    gtk_main_do_event(event);
    gdk_event_free(event);
    g_free(keys);
}

// What a shown dialog looked like, read once it was mapped.
struct Seen {
    // Heights feed the minimum-height check, size and position feed the centring checks, and
    // parent feeds the transient-for check.
    bool title_mapped = false, message_mapped = false, icon_shown = false, deletable = true;
    int title_height = 0, message_height = 0, width = 0, height = 0, x = 0, y = 0;
    GtkWindow* parent = nullptr;
    std::vector<std::string> buttons;
};

// Each step acts on the shown dialog: a key, or the window manager's close request.
struct Step {
    guint key = 0;  // 0: a close request
};

// Reads the dialog once it is mapped, then plays the steps one per tick; the last one must end it.
struct Driver {
    std::vector<Step> steps;
    std::optional<Seen> seen;
    // next counts the steps already played; drive compares it with steps.size() afterwards to
    // catch a dialog that ended early.
    std::size_t next = 0;

    static gboolean tick(gpointer data) {
        auto* self = static_cast<Driver*>(data);
        GtkWindow* dialog = shown_dialog();
        // No dialog yet: keep polling, once every 10 ms as drive sets it up.
        if (!dialog) return G_SOURCE_CONTINUE;
        if (!self->seen) {
            // Wait until the window has its size.
            if (gtk_widget_get_allocated_height(GTK_WIDGET(dialog)) <= 1) return G_SOURCE_CONTINUE;
            GtkWidget* title = find_named(GTK_WIDGET(dialog), "branded-title");
            GtkWidget* message = find_named(GTK_WIDGET(dialog), "branded-message");
            GtkWidget* icon = find_named(GTK_WIDGET(dialog), "branded-icon");
            Seen seen;
            seen.title_mapped = title && gtk_widget_get_mapped(title);
            seen.message_mapped = message && gtk_widget_get_mapped(message);
            seen.title_height = title ? gtk_widget_get_allocated_height(title) : 0;
            seen.message_height = message ? gtk_widget_get_allocated_height(message) : 0;
            seen.icon_shown =
                icon && gtk_widget_get_mapped(icon) && gtk_image_get_storage_type(GTK_IMAGE(icon)) == GTK_IMAGE_PIXBUF;
            seen.deletable = gtk_window_get_deletable(dialog);
            gtk_window_get_size(dialog, &seen.width, &seen.height);
            gtk_window_get_position(dialog, &seen.x, &seen.y);
            seen.parent = gtk_window_get_transient_for(dialog);
            collect_buttons(GTK_WIDGET(dialog), seen.buttons);
            // Reading the dialog and playing the first step fall on separate ticks, so every step
            // acts on a dialog that was already read.
            self->seen = seen;
            return G_SOURCE_CONTINUE;
        }
        // After the last step the source keeps polling; a dialog that stays up is left to drive's
        // watchdog.
        if (self->next >= self->steps.size()) return G_SOURCE_CONTINUE;
        const Step& step = self->steps[self->next++];
        if (step.key)
            press(dialog, step.key);
        else
            gtk_window_close(dialog);
        return G_SOURCE_CONTINUE;
    }
};

config::Icon test_icon() {
    // A 256×256 RGBA buffer starts with all bytes at zero; the loop sets R and A of each pixel to
    // 255, which makes every pixel opaque red.
    config::Icon icon{256, 256, std::vector<std::uint8_t>(256 * 256 * 4, 0)};
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = icon.rgba[i + 3] = 255;
    return icon;
}

class BrandedDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
        runtime::set_main_dispatcher(
            [](std::function<void()> job) {
                g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)),
                                [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            },
            std::this_thread::get_id());
        // Created hidden at 800×600 and at (300, 100); tests that want a parent window show it
        // themselves.
        main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(main), "Main window");
        gtk_window_set_default_size(GTK_WINDOW(main), 800, 600);
        gtk_window_move(GTK_WINDOW(main), 300, 100);
        // The same title goes to make_branded_dialogs. The tests expect the dialog over this
        // window only when it is shown, and centred on the screen otherwise.
        dialogs = shell::gtk::make_branded_dialogs(test_icon(), "Main window");
    }
    void TearDown() override {
        if (main) gtk_widget_destroy(main);
    }

    // Shows the dialog with `show`, drives it with `steps`; its answer. A dialog that the steps
    // do not end is taken down by the watchdog, failing the test.
    bool drive(const std::function<bool()>& show, std::vector<Step> steps) {
        driver = Driver{std::move(steps)};
        // Both timeouts fire while show() blocks on the dialog: the tick reads and drives it.
        // After 20 s the watchdog destroys a dialog that is still up, so show() returns and the
        // test fails instead of hanging.
        guint source = g_timeout_add(10, &Driver::tick, &driver);
        guint watchdog = g_timeout_add_seconds(
            20,
            +[](gpointer) -> gboolean {
                ADD_FAILURE() << "the dialog was still up when the watchdog fired";
                if (GtkWindow* dialog = shown_dialog()) gtk_widget_destroy(GTK_WIDGET(dialog));
                return G_SOURCE_CONTINUE;
            },
            nullptr);
        bool answer = show();
        // Removing both sources before the next case keeps a stale tick from acting on the next
        // dialog; driver is a member because the tick holds its address.
        g_source_remove(watchdog);
        g_source_remove(source);
        EXPECT_EQ(driver.next, driver.steps.size()) << "the dialog ended before its last step";
        return answer;
    }

    GtkWidget* main = nullptr;
    std::shared_ptr<BrandedDialogs> dialogs;
    Driver driver;
};

TEST_F(BrandedDialogsTest, OnlyTheButtonsReturnAndEscapeAnswer) {
    gtk_widget_show(main);
    const std::optional<ButtonPair> update_later = ButtonPair{"Update", "Later"};
    struct Case {
        const char* name;
        std::optional<ButtonPair> buttons;
        std::vector<Step> steps;
        bool want;
    } cases[] = {
        {"Return is the primary button", update_later, {{GDK_KEY_Return}}, true},
        {"Escape is the secondary button", update_later, {{GDK_KEY_Escape}}, false},
        {"a close request answers nothing", update_later, {{0}, {GDK_KEY_a}, {GDK_KEY_Return}}, true},
        {"a single OK: Escape and closing do nothing", std::nullopt, {{GDK_KEY_Escape}, {0}, {GDK_KEY_KP_Enter}}, true},
    };
    // Each case shows a fresh panel. A close request (key 0) and keys other than Return and Escape
    // must leave it up, so only the later steps answer it. A single-OK panel also ignores Escape
    // and closing, and keypad Enter answers it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool answer = drive(
            [&] { return dialogs->show_branded_panel("Update available", "Ovra 0.6.0 is available.", c.buttons); },
            c.steps);
        EXPECT_EQ(answer, c.want);
        ASSERT_TRUE(driver.seen);
        EXPECT_FALSE(driver.seen->deletable) << "a panel has no close button";
        const std::vector<std::string> want_buttons =
            c.buttons ? std::vector<std::string>{"Later", "Update"} : std::vector<std::string>{"OK"};
        EXPECT_EQ(driver.seen->buttons, want_buttons);
    }
}

TEST_F(BrandedDialogsTest, PanelAndAlertShowIconTitleAndMessageOverTheMainWindow) {
    gtk_widget_show(main);
    int main_x = 0, main_y = 0, main_w = 0, main_h = 0;
    // A 600-character word with no break points, checking that the width stays fixed while the
    // height still has to fit the message.
    const std::string long_message(600, 'w');
    struct Case {
        const char* name;
        bool alert;
        std::string message;
    } cases[] = {
        {"panel", false, "This version of Ovra is no longer supported."},
        {"panel with a long message", false, "Update " + std::string(40, 'x') + " " + long_message},
        {"alert", true, "Version 0.5.11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool answer = drive(
            [&] {
                return c.alert
                           ? dialogs->show_branded_alert("About Ovra", c.message)
                           : dialogs->show_branded_panel("Update required", c.message, ButtonPair{"Update", "Quit"});
            },
            {{GDK_KEY_Return}});
        EXPECT_TRUE(answer);
        ASSERT_TRUE(driver.seen);
        const Seen& seen = *driver.seen;
        EXPECT_TRUE(seen.title_mapped);
        EXPECT_TRUE(seen.message_mapped);
        EXPECT_TRUE(seen.icon_shown) << "the product's icon is in the body";
        EXPECT_EQ(seen.width, 460);
        // Worked example: with a title 20 high and a message 40 high, the window must be at least
        // 104 + max(64, 20 + 8 + 40) = 172 pixels tall.
        EXPECT_GE(seen.height, 104 + std::max(64, seen.title_height + 8 + seen.message_height));
        EXPECT_EQ(seen.parent, GTK_WINDOW(main));
        gtk_window_get_position(GTK_WINDOW(main), &main_x, &main_y);
        gtk_window_get_size(GTK_WINDOW(main), &main_w, &main_h);
        // The dialog must be centred over the main window within 2 pixels. With the main window at
        // x 300 and 800 wide, its centre is 700, so a 460-wide dialog needs x near 470.
        EXPECT_NEAR(seen.x + seen.width / 2, main_x + main_w / 2, 2);
        EXPECT_NEAR(seen.y + seen.height / 2, main_y + main_h / 2, 2);
    }
}

TEST_F(BrandedDialogsTest, WithoutAShownMainWindowTheDialogIsCentredOnTheScreen) {
    // The main window is never shown here, so the dialog gets no parent and must centre on monitor
    // 0.
    bool answer =
        drive([&] { return dialogs->show_branded_alert("About Ovra", "Version 0.5.11"); }, {{GDK_KEY_Return}});
    EXPECT_TRUE(answer);
    ASSERT_TRUE(driver.seen);
    EXPECT_EQ(driver.seen->parent, nullptr);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    EXPECT_NEAR(driver.seen->x + driver.seen->width / 2, screen.x + screen.width / 2, 2);
    EXPECT_NEAR(driver.seen->y + driver.seen->height / 2, screen.y + screen.height / 2, 2);
}

}  // namespace
}  // namespace ovra::dialog
