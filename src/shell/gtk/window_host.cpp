/*
 * Gives the app a WindowHost over the GTK shell. Each call finds its View through
 * Application::Impl, by window label or by web-view label, and then acts on that view's GTK window
 * or WebKit web view. Window actions share one lookup, window(), so an unknown label ends in
 * "window not found" before GTK is touched, while web-view actions fail with "webview not found".
 * The queries answer false or nullopt instead of failing.
 */
#include "shell/gtk/application_impl.hpp"

namespace ovra::shell::gtk {

namespace {

class GtkWindowHostImpl final : public WindowHost {
public:
    // The host keeps Impl without owning it, so Impl has to outlive every copy of the pointer that
    // make_window_host returns.
    explicit GtkWindowHostImpl(Application::Impl* impl) : m_impl(impl) {}

    bool has_window(std::string_view label) const override { return m_impl->view_by_window(label) != nullptr; }
    bool has_webview(std::string_view label) const override { return m_impl->view_by_webview(label) != nullptr; }

    std::optional<std::string> window_of(std::string_view webview_label) const override {
        if (auto* v = m_impl->view_by_webview(webview_label)) return v->window_label;
        return std::nullopt;
    }

    Result<void> show(std::string_view label) override {
        OVRA_TRY(View * v, window(label));
        gtk_widget_show(v->window);
        return {};
    }
    Result<void> hide(std::string_view label) override {
        OVRA_TRY(View * v, window(label));
        gtk_widget_hide(v->window);
        return {};
    }
    Result<void> unminimize(std::string_view label) override {
        OVRA_TRY(View * v, window(label));
        gtk_window_deiconify(GTK_WINDOW(v->window));
        return {};
    }
    Result<void> focus(std::string_view label) override {
        OVRA_TRY(View * v, window(label));
        gtk_window_present(GTK_WINDOW(v->window));
        return {};
    }
    bool is_visible(std::string_view label) const override {
        auto* v = m_impl->view_by_window(label);
        return v && gtk_widget_get_visible(v->window);
    }

    Result<std::string> url(std::string_view webview_label) const override {
        auto* v = m_impl->view_by_webview(webview_label);
        if (!v) return fail("webview not found");
        const char* uri = webkit_web_view_get_uri(v->webview);
        // A web view that has no URI yet gives an empty string, not a failure.
        return std::string(uri ? uri : "");
    }
    Result<void> navigate(std::string_view webview_label, std::string_view url) override {
        auto* v = m_impl->view_by_webview(webview_label);
        if (!v) return fail("webview not found");
        std::string target(url);
        // g_uri_parse accepts only absolute URIs, so text without a scheme, such as example.com/a,
        // is refused here before WebKit sees it; the parsed form serves only as this check and is
        // released at once.
        GUri* parsed = g_uri_parse(target.c_str(), G_URI_FLAGS_NONE, nullptr);
        if (!parsed) return fail("invalid URL " + target);
        g_uri_unref(parsed);
        webkit_web_view_load_uri(v->webview, target.c_str());
        return {};
    }

private:
    Result<View*> window(std::string_view label) const {
        auto* v = m_impl->view_by_window(label);
        if (!v) return fail("window not found");
        return v;
    }

    Application::Impl* m_impl;
};

}  // namespace

std::shared_ptr<WindowHost> make_window_host(Application::Impl* impl) {
    return std::make_shared<GtkWindowHostImpl>(impl);
}

}  // namespace ovra::shell::gtk
