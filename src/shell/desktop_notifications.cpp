/*
 * Sends desktop notifications by calling the freedesktop notification server on the session bus
 * through GIO. Every request goes through one private call helper, which takes the session
 * connection, makes a synchronous call bounded by the reply limit and hands the typed reply to the
 * caller to release. show asks the server's capabilities afresh and escapes the body only when the
 * server reads markup, then sends Notify. server_answers is true exactly when that capabilities
 * call succeeds.
 */
#include "shell/desktop_notifications.hpp"

#include "common/log.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <vector>

namespace ovra::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Frees the GError when it goes out of scope, so each early return in call leaves nothing behind.
struct ErrorText {
    GError* error = nullptr;
    ~ErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

class DesktopNotifications final : public NotificationService {
public:
    // GIO takes the timeout as an int of milliseconds: the default of 5 seconds becomes 5000.
    DesktopNotifications(std::string app_name, std::chrono::milliseconds limit)
        : m_app_name(std::move(app_name)), m_limit(static_cast<int>(limit.count())) {}

    // Any failure of GetCapabilities (no bus, no server, no reply in time) counts as no answer.
    bool server_answers() override { return capabilities().has_value(); }

    Result<void> show(std::string_view title, std::string_view body) override {
        // Servers that read markup would otherwise take the page's "<b>" or "&amp;" as their own;
        // the capabilities are asked afresh since the server may have changed.
        OVRA_TRY(std::vector<std::string> caps, capabilities());
        // Only the "body-markup" capability changes what is sent.
        const bool markup = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
        std::string title_text(title);
        std::string body_text = markup ? escape_notification_markup(body) : std::string(body);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Notify arguments in order: app name, replaces id 0 (a new notification), no icon,
        // summary, body, no actions, empty hints, and expire timeout -1 (the server's default).
        GVariant* args = g_variant_new("(susssasa{sv}i)", m_app_name.c_str(), 0u, "", title_text.c_str(),
                                       body_text.c_str(), nullptr, &hints, -1);
        // The reply holds the new notification's id, which is not kept; only the reference is
        // dropped.
        OVRA_TRY(GVariant * reply, call("Notify", args, G_VARIANT_TYPE("(u)")));
        g_variant_unref(reply);
        return {};
    }

private:
    Result<std::vector<std::string>> capabilities() {
        // Giving the reply type makes GIO fail the call when the server answers with another
        // shape.
        OVRA_TRY(GVariant * reply, call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)")));
        std::vector<std::string> out;
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &cap)) out.emplace_back(cap);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    // The reply, owned by the caller.
    Result<GVariant*> call(const char* method, GVariant* args, const GVariantType* reply_type) {
        ErrorText bus_error;
        // Takes a reference to the session connection on every call and drops it once the call
        // returns.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error.error);
        if (!bus) {
            // No call will consume the floating argument tuple here, so it is sunk and released to
            // free it.
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return fail("no session bus: " + bus_error.text());
        }
        ErrorText error;
        // Blocks the calling thread for up to m_limit milliseconds.
        GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kInterface, method, args, reply_type,
                                                      G_DBUS_CALL_FLAGS_NONE, m_limit, nullptr, &error.error);
        g_object_unref(bus);
        if (!reply) return fail(error.text());
        return reply;
    }

    std::string m_app_name;
    int m_limit;
};

}  // namespace

std::string escape_notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::shared_ptr<NotificationService> make_desktop_notifications(std::string app_name,
                                                                std::chrono::milliseconds reply_limit) {
    return std::make_shared<DesktopNotifications>(std::move(app_name), reply_limit);
}

}  // namespace ovra::shell
