#include "config/init_scripts.hpp"

#include "common/json.hpp"

#include <array>

namespace ovra::config {
namespace {

// The bridges of the main window in injection order. Each is the asset table's script of the
// same name.
constexpr std::array<std::string_view, 9> kBridges = {
    "/scripts/connectors.js", "/scripts/settings-hotkey.js",   "/scripts/account-identity.js",
    "/scripts/schedules.js",  "/scripts/notifications.js",     "/scripts/skills.js",
    "/scripts/quick-ask.js",  "/scripts/download-feedback.js", "/scripts/theme-reporter.js",
};

}  // namespace

std::string version_global_script(std::string_view version) {
    // JSON string form: escaped, so no version text can end the statement early.
    return "window.ovraDesktopVersion = " + json::to_compact(json::Json(std::string(version))) + ";";
}

std::vector<std::string> main_window_init_scripts(const AppContext& context, std::string_view version) {
    std::vector<std::string> scripts{version_global_script(version)};
    if (!context.assets) return scripts;
    for (auto path : kBridges) {
        if (auto body = context.assets->get(path)) scripts.push_back(std::move(*body));
    }
    return scripts;
}

}  // namespace ovra::config
