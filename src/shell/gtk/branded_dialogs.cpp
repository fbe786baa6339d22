// The application's own dialogs on GTK. Each runs a nested main loop on the main thread; the
// modal queue of src/dialog makes sure no two of them are ever stacked.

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
constexpr int kMinButtonWidth = 92;
constexpr int kButtonHeight = 32;
constexpr int kPrimary = 1000;
constexpr int kSecondary = 1001;

GtkWidget* wrapping_label(const std::string& text, bool bold) {
    GtkWidget* label = gtk_label_new(nullptr);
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

class GtkBrandedDialogs final : public dialog::BrandedDialogs {
public:
    explicit GtkBrandedDialogs(const config::Icon& icon) {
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
        GtkWidget* dialog = base_dialog(title);
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));

        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kMargin - 4);
        gtk_widget_set_margin_start(row, kMargin);
        gtk_widget_set_margin_end(row, kMargin);
        gtk_widget_set_margin_top(row, kMargin);
        GtkWidget* image = m_icon ? gtk_image_new_from_pixbuf(m_icon.get()) : gtk_image_new();
        gtk_widget_set_size_request(image, kIconSize, kIconSize);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_box_pack_start(GTK_BOX(text), wrapping_label(title, true), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(text), wrapping_label(message, false), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);

        // Left to right: the secondary button, then the primary one at the right edge.
        if (buttons) add_button(dialog, buttons->secondary, kSecondary);
        GtkWidget* primary = add_button(dialog, buttons ? buttons->primary : std::string("OK"), kPrimary);
        gtk_widget_set_can_default(primary, TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kPrimary);
        gtk_widget_grab_default(primary);
        gtk_widget_grab_focus(primary);

        // Escape closes the dialog, which answers like the secondary button.
        gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == kPrimary;
    }

    bool show_branded_alert(const std::string& title, const std::string& message) override {
        assert(runtime::is_main_thread());
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        if (m_icon) gtk_window_set_icon(GTK_WINDOW(dialog), m_icon.get());
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", kPrimary);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kPrimary);
        gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == kPrimary;
    }

    void show_loading_dialog(const std::string& title, const std::string& message,
                             std::shared_ptr<const std::atomic<bool>> done) override {
        assert(runtime::is_main_thread());
        GtkWidget* dialog = base_dialog(title);
        gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
        // Neither the window manager's close nor Escape ends it: only the done flag does.
        g_signal_connect(dialog, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }),
                         nullptr);
        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), kMargin);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kMargin - 4);
        GtkWidget* image = m_icon ? gtk_image_new_from_pixbuf(m_icon.get()) : gtk_image_new();
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_box_pack_start(GTK_BOX(text), wrapping_label(title, true), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(text), wrapping_label(message, false), FALSE, FALSE, 0);
        GtkWidget* bar = gtk_progress_bar_new();
        gtk_widget_set_size_request(bar, 280, 12);
        gtk_box_pack_start(GTK_BOX(text), bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), row, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(content), box, TRUE, TRUE, 0);
        GtkWidget* wait = add_button(dialog, "Please wait…", GTK_RESPONSE_NONE);
        gtk_widget_set_sensitive(wait, FALSE);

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
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
        if (!state.done->load()) g_main_loop_run(state.loop);
        g_source_remove(timer);
        g_main_loop_unref(state.loop);
        gtk_widget_destroy(dialog);
    }

private:
    GtkWidget* base_dialog(const std::string& title) {
        GtkWidget* dialog = gtk_dialog_new();
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_default_size(GTK_WINDOW(dialog), kPanelWidth, -1);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        if (m_icon) gtk_window_set_icon(GTK_WINDOW(dialog), m_icon.get());
        GtkWidget* actions = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(actions), kMargin - 6);
        gtk_box_set_spacing(GTK_BOX(actions), 12);
        return dialog;
    }

    static GtkWidget* add_button(GtkWidget* dialog, const std::string& label, int response) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        gtk_widget_set_size_request(button, kMinButtonWidth, kButtonHeight);
        gtk_widget_show(button);
        return button;
    }

    GObjectPtr<GdkPixbuf> m_icon;
};

}  // namespace

std::shared_ptr<dialog::BrandedDialogs> make_branded_dialogs(const config::Icon& icon) {
    return std::make_shared<GtkBrandedDialogs>(icon);
}

}  // namespace ovra::shell::gtk
