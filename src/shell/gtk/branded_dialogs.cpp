// The application's own dialogs on GTK. Each runs a nested main loop on the main thread; the
// modal queue of src/dialog makes sure no two of them are ever stacked.

#include "shell/gtk/branded_dialogs.hpp"
#include "common/log.hpp"
#include "config/app_context.hpp"
#include "dialog/branded.hpp"
#include "runtime/task.hpp"
#include "shell/gtk/gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <cassert>

namespace ovra::shell::gtk {

namespace {

constexpr int kPanelWidth = 460;
constexpr int kTextWidth = 328;
constexpr int kMargin = 24;
constexpr int kIconSize = 64;
constexpr int kTextLeft = 108;
constexpr int kMinButtonWidth = 92;
constexpr int kButtonHeight = 32;
constexpr int kPrimary = 1000;
constexpr int kSecondary = 1001;

GtkWidget* wrapping_label(const std::string& text, bool bold, const char* name) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_widget_set_name(label, name);
    // Texts are data: set as plain text, never parsed as markup.
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_size_request(label, kTextWidth, -1);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    if (bold) {
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        gtk_label_set_attributes(GTK_LABEL(label), attrs);
        pango_attr_list_unref(attrs);
    }
    return label;
}

// Only the buttons, Return and Escape answer a branded dialog: the window has no close
// button, and a close request from the window manager is ignored.
gboolean ignore_delete(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;
}

// GtkDialog answers a close request itself, with a response of its own, before any handler of
// ours sees the request: that response goes no further.
void drop_delete_response(GtkDialog* dialog, gint response, gpointer) {
    if (response == GTK_RESPONSE_DELETE_EVENT) g_signal_stop_emission_by_name(dialog, "response");
}

struct KeyAnswers {
    int on_return;  // 0: Return does nothing
    int on_escape;  // 0: Escape does nothing
};

gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    const auto* keys = static_cast<const KeyAnswers*>(data);
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
            if (keys->on_return) gtk_dialog_response(GTK_DIALOG(dialog), keys->on_return);
            return TRUE;
        case GDK_KEY_Escape:
            if (keys->on_escape) gtk_dialog_response(GTK_DIALOG(dialog), keys->on_escape);
            return TRUE;
        default:
            return FALSE;
    }
}

void respond(GtkButton* button, gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "ovra-response")));
}

GtkWidget* add_button(GtkWidget* dialog, GtkWidget* box, const std::string& label, int response) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_widget_set_size_request(button, kMinButtonWidth, kButtonHeight);
    g_object_set_data(G_OBJECT(button), "ovra-response", GINT_TO_POINTER(response));
    g_signal_connect(button, "clicked", G_CALLBACK(respond), dialog);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    return button;
}

class GtkBrandedDialogs final : public dialog::BrandedDialogs {
public:
    GtkBrandedDialogs(const config::Icon& icon, std::string main_window_title)
        : m_main_window_title(std::move(main_window_title)) {
        if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
            return;
        auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GObjectPtr<GdkPixbuf> full(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
        g_bytes_unref(bytes);
        if (full) m_icon.reset(gdk_pixbuf_scale_simple(full.get(), kIconSize, kIconSize, GDK_INTERP_BILINEAR));
    }

    bool show_branded_panel(const std::string& title, const std::string& message,
                            const std::optional<dialog::ButtonPair>& buttons) override {
        assert(runtime::is_main_thread());
        return run_branded(title, message, buttons);
    }

    // The alert is the panel's simpler form: the same icon, title and message, and only "OK".
    bool show_branded_alert(const std::string& title, const std::string& message) override {
        assert(runtime::is_main_thread());
        return run_branded(title, message, std::nullopt);
    }

    void show_loading_dialog(const std::string& title, const std::string& message,
                             std::shared_ptr<const std::atomic<bool>> done) override {
        assert(runtime::is_main_thread());
        GtkWidget* bar = gtk_progress_bar_new();
        gtk_widget_set_size_request(bar, 280, 12);
        Layout layout = build(title, message, bar);
        GtkWidget* wait = add_button(layout.dialog, layout.buttons, "Please wait…", GTK_RESPONSE_NONE);
        gtk_widget_set_sensitive(wait, FALSE);
        // Neither the window manager's close nor any key ends it: only the done flag does.
        KeyAnswers keys{0, 0};
        g_signal_connect(layout.dialog, "key-press-event", G_CALLBACK(on_key), &keys);

        struct Loop {
            GMainLoop* loop;
            GtkWidget* bar;
            std::shared_ptr<const std::atomic<bool>> done;
        } state{g_main_loop_new(nullptr, FALSE), bar, std::move(done)};
        guint timer = g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
                auto* s = static_cast<Loop*>(data);
                gtk_progress_bar_pulse(GTK_PROGRESS_BAR(s->bar));
                if (s->done->load()) g_main_loop_quit(s->loop);
                return G_SOURCE_CONTINUE;
            },
            &state);
        gtk_widget_show(layout.dialog);
        gtk_window_present(GTK_WINDOW(layout.dialog));
        if (!state.done->load()) g_main_loop_run(state.loop);
        g_source_remove(timer);
        g_main_loop_unref(state.loop);
        gtk_widget_destroy(layout.dialog);
    }

private:
    struct Layout {
        GtkWidget* dialog;
        GtkWidget* buttons;  // the row the buttons go into, right-aligned
    };

    // The panel's layout: the icon 24 from the top and left, the text column (bold title, 8,
    // message) from 108 and 328 wide, never lower than the icon; 24 below it the buttons,
    // 32 high, and 24 below them the edge. So the window is the text block plus 104 high.
    Layout build(const std::string& title, const std::string& message, GtkWidget* extra) {
        GtkWidget* dialog = gtk_dialog_new();
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        g_signal_connect(dialog, "delete-event", G_CALLBACK(ignore_delete), nullptr);
        g_signal_connect(dialog, "response", G_CALLBACK(drop_delete_response), nullptr);
        if (m_icon) gtk_window_set_icon(GTK_WINDOW(dialog), m_icon.get());
        place(GTK_WINDOW(dialog));

        // The dialog's own action area stays empty and hidden: its theme margins would change
        // the panel's measures.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* actions = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_widget_set_no_show_all(actions, TRUE);
        gtk_widget_hide(actions);
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(content), 0);
        gtk_box_set_spacing(GTK_BOX(content), 0);

        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, kMargin);
        gtk_widget_set_margin_start(outer, kMargin);
        gtk_widget_set_margin_end(outer, kMargin);
        gtk_widget_set_margin_top(outer, kMargin);
        gtk_widget_set_margin_bottom(outer, kMargin);
        gtk_widget_set_size_request(outer, kPanelWidth - 2 * kMargin, -1);

        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kTextLeft - kMargin - kIconSize);
        GtkWidget* image = m_icon ? gtk_image_new_from_pixbuf(m_icon.get()) : gtk_image_new();
        gtk_widget_set_name(image, "branded-icon");
        gtk_widget_set_size_request(image, kIconSize, kIconSize);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_widget_set_valign(text, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(text), wrapping_label(title, true, "branded-title"), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(text), wrapping_label(message, false, "branded-message"), FALSE, FALSE, 0);
        if (extra) gtk_box_pack_start(GTK_BOX(text), extra, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(outer), row, FALSE, FALSE, 0);

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_widget_set_halign(buttons, GTK_ALIGN_END);
        gtk_box_pack_start(GTK_BOX(outer), buttons, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(content), outer, TRUE, TRUE, 0);
        // gtk_dialog_run shows the window alone: everything inside is shown here.
        gtk_widget_show_all(outer);
        return {dialog, buttons};
    }

    bool run_branded(const std::string& title, const std::string& message,
                     const std::optional<dialog::ButtonPair>& buttons) {
        Layout layout = build(title, message, nullptr);
        // Left to right: the secondary button, then the primary one at the right edge.
        if (buttons) gtk_widget_show(add_button(layout.dialog, layout.buttons, buttons->secondary, kSecondary));
        GtkWidget* primary =
            add_button(layout.dialog, layout.buttons, buttons ? buttons->primary : std::string("OK"), kPrimary);
        gtk_widget_show(primary);
        gtk_widget_set_can_default(primary, TRUE);
        gtk_widget_grab_default(primary);
        gtk_widget_grab_focus(primary);
        KeyAnswers keys{kPrimary, buttons ? kSecondary : 0};
        g_signal_connect(layout.dialog, "key-press-event", G_CALLBACK(on_key), &keys);

        gint response = gtk_dialog_run(GTK_DIALOG(layout.dialog));
        gtk_widget_destroy(layout.dialog);
        return response == kPrimary;
    }

    // Over the main window when it is shown, else in the middle of the screen.
    void place(GtkWindow* dialog) const {
        GtkWindow* parent = visible_window_titled(m_main_window_title);
        if (parent) {
            gtk_window_set_transient_for(dialog, parent);
            gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
        } else {
            gtk_window_set_position(dialog, GTK_WIN_POS_CENTER);
        }
    }

    std::string m_main_window_title;
    GObjectPtr<GdkPixbuf> m_icon;
};

}  // namespace

GtkWindow* visible_window_titled(const std::string& title) {
    if (title.empty()) return nullptr;
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at && !found; at = at->next) {
        auto* window = GTK_WINDOW(at->data);
        const char* text = gtk_window_get_title(window);
        if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(window)) && !GTK_IS_DIALOG(window))
            found = window;
    }
    g_list_free(windows);
    return found;
}

std::shared_ptr<dialog::BrandedDialogs> make_branded_dialogs(const config::Icon& icon, std::string main_window_title) {
    return std::make_shared<GtkBrandedDialogs>(icon, std::move(main_window_title));
}

}  // namespace ovra::shell::gtk
