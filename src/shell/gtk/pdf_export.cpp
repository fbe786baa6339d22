// The PDF export's save dialog and its offline renderer: a web view of its own, in no window,
// with JavaScript off and a content filter that blocks every load, which prints itself to a
// file once its one navigation has finished.

#include "pdf_export/pdf_export.hpp"
#include "common/log.hpp"
#include "shell/gtk/branded_dialogs.hpp"
#include "shell/gtk/file_chooser.hpp"
#include "shell/gtk/gobject_ptr.hpp"

#include <glib/gi18n.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cassert>

namespace ovra::shell::gtk {

namespace {

using pdf_export::RenderDone;
using pdf_export::RenderJob;

// --- save dialog ------------------------------------------------------------------------------

// Only the main web view may export, so the calling view's window is the main window.
runtime::Task<Result<ChooserAnswer>> save_on_main(std::string main_window_title, std::string proposed) {
    auto make = [main_window_title, proposed] {
        GtkWindow* parent = visible_window_titled(main_window_title);
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposed.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "PDF");
        gtk_file_filter_add_pattern(filter, "*.pdf");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        return dialog;
    };
    // Accepted without a path: an empty answer, which the command refuses as no absolute path.
    return run_file_chooser(std::move(make), std::string(), "the save dialog closed without an answer");
}

// --- renderer ---------------------------------------------------------------------------------

// One export in flight. Owned by the callbacks' shared reference until it finishes; touched on
// the main thread only.
struct Render {
    RenderJob job;
    RenderDone done;
    GObjectPtr<WebKitUserContentFilterStore> store;
    GObjectPtr<WebKitWebView> view;
    bool navigation_allowed = false;
    bool print_started = false;
    bool print_failed = false;
    std::string print_error;
    std::string store_dir;

    ~Render() {
        if (!store_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(store_dir, ec);
        }
    }
};

using RenderRef = std::shared_ptr<Render>;

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
void load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);

// The view's handlers each hold a reference to the render, which holds the view: they go
// first, or neither would ever be freed.
void disconnect_view(Render& render) {
    if (!render.view) return;
    gpointer view = render.view.get();
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(decide_policy), nullptr);
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(load_changed), nullptr);
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(load_failed), nullptr);
}

void finish(const RenderRef& render, Result<void> result) {
    if (!render->done) return;
    auto done = std::move(render->done);
    render->done = nullptr;
    done(std::move(result));
    // The view goes once the main loop is back, never from inside one of its own signals.
    auto* keep = new RenderRef(render);
    g_idle_add(
        +[](gpointer data) -> gboolean {
            std::unique_ptr<RenderRef> owner(static_cast<RenderRef*>(data));
            disconnect_view(**owner);
            return G_SOURCE_REMOVE;
        },
        keep);
}

RenderRef* box(const RenderRef& render) {
    return new RenderRef(render);
}
void unbox(gpointer data, GClosure*) {
    delete static_cast<RenderRef*>(data);
}

void print_finished(WebKitPrintOperation*, gpointer data) {
    auto& render = *static_cast<RenderRef*>(data);
    if (render->print_failed)
        finish(render,
               fail(render->print_error.empty() ? "The print operation did not complete" : render->print_error));
    else
        finish(render, {});
}

void print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto& render = *static_cast<RenderRef*>(data);
    // "failed" is always followed by "finished", which reports it.
    render->print_failed = true;
    render->print_error = error && error->message ? error->message : "";
}

void print(const RenderRef& render) {
    GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
    // The printer's name is translated with GTK's own catalogue.
    gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    GCharPtr uri(g_filename_to_uri(render->job.output.c_str(), nullptr, nullptr));
    if (!uri) {
        finish(render, fail("The print operation did not complete"));
        return;
    }
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    GObjectPtr<GtkPageSetup> page(gtk_page_setup_new());
    gtk_page_setup_set_top_margin(page.get(), pdf_export::kVerticalMargin, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(page.get(), pdf_export::kVerticalMargin, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(page.get(), pdf_export::kHorizontalMargin, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(page.get(), pdf_export::kHorizontalMargin, GTK_UNIT_POINTS);

    WebKitPrintOperation* operation = webkit_print_operation_new(render->view.get());
    if (!operation) {
        finish(render, fail("WebKit returned no print operation"));
        return;
    }
    webkit_print_operation_set_print_settings(operation, settings.get());
    webkit_print_operation_set_page_setup(operation, page.get());
    g_signal_connect_data(operation, "failed", G_CALLBACK(print_failed), box(render), unbox, GConnectFlags(0));
    g_signal_connect_data(operation, "finished", G_CALLBACK(print_finished), box(render), unbox, GConnectFlags(0));
    webkit_print_operation_print(operation);
    // The operation keeps itself alive while it prints.
    g_object_unref(operation);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto& render = *static_cast<RenderRef*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // The document's own load is the only navigation: no refresh, frame, link or new window.
    if (!render->navigation_allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        render->navigation_allowed = true;
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& render = *static_cast<RenderRef*>(data);
    if (event != WEBKIT_LOAD_FINISHED || render->print_started || !render->done) return;
    render->print_started = true;
    print(render);
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto& render = *static_cast<RenderRef*>(data);
    // A navigation this renderer refused is no failure of the document's own load.
    if (error &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;
    finish(render,
           fail(error && error->message && *error->message ? error->message : "The document could not be loaded"));
    return TRUE;
}

void filter_saved(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RenderRef> owner(static_cast<RenderRef*>(data));
    RenderRef render = *owner;
    GError* raw = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &raw);
    GErrorPtr error(raw);
    if (!filter || error) {
        finish(render, fail("Could not prepare the PDF renderer"));
        return;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_filter(content, filter);
    webkit_user_content_filter_unref(filter);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, FALSE);
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    g_object_unref(settings);
    if (!view) {
        finish(render, fail("Could not create the PDF renderer"));
        return;
    }
    render->view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide_policy), box(render), unbox, GConnectFlags(0));
    g_signal_connect_data(view, "load-changed", G_CALLBACK(load_changed), box(render), unbox, GConnectFlags(0));
    g_signal_connect_data(view, "load-failed", G_CALLBACK(load_failed), box(render), unbox, GConnectFlags(0));
    // The document's first <title> names the print job and the PDF: the job title was placed
    // there with the policy element, as WebKit offers no other way to give it.
    webkit_web_view_load_html(view, render->job.document.c_str(), nullptr);
}

void render_pdf(RenderJob job, RenderDone done) {
    auto render = std::make_shared<Render>();
    render->job = std::move(job);
    render->done = std::move(done);
    GCharPtr dir(g_dir_make_tmp("ovra-pdf-filter-XXXXXX", nullptr));
    if (!dir) {
        finish(render, fail("Could not prepare the PDF renderer"));
        return;
    }
    render->store_dir = dir.get();
    render->store.reset(webkit_user_content_filter_store_new(dir.get()));
    GBytes* rules = g_bytes_new(pdf_export::kBlockNetworkRules.data(), pdf_export::kBlockNetworkRules.size());
    webkit_user_content_filter_store_save(render->store.get(), std::string(pdf_export::kRuleListId).c_str(), rules,
                                          nullptr, filter_saved, box(render));
    g_bytes_unref(rules);
}

}  // namespace

void fill_pdf_export_services(pdf_export::PdfExportServices& services, std::string main_window_title) {
    services.save_dialog = [main_window_title](std::string, std::string proposed) {
        return save_on_main(main_window_title, std::move(proposed));
    };
    services.render = render_pdf;
}

}  // namespace ovra::shell::gtk
