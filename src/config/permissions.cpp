/*
 * Turns capabilities into per-command grant tables and answers whether a caller may run a command.
 * Each permission identifier in a capability is split into a manifest and a name, then resolved
 * through the built-in manifests to the commands it allows or denies. A manifest's default group
 * is expanded recursively along the way. Each command gets one grant per local or remote context
 * of the capability. CommandAuthority is built with its manifests and capabilities are added to
 * it; check() then consults deny grants before allow grants, under the authority's mutex.
 */
#include "config/permissions.hpp"

#include "config/app_context.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace ovra::config {
namespace {

// Permissions named without a colon resolve in this manifest, and its commands keep their bare
// names in the grant table.
constexpr std::string_view kAppManifest = "__app-acl__";
constexpr std::string_view kSettingsOverlay = "settings-overlay";

struct AppPermissionRow {
    std::string_view permission;
    std::initializer_list<std::string_view> commands;
};

// One "allow-" permission per command of the application; three cover two commands.
const AppPermissionRow kAppPermissions[] = {
    {"allow-always-allow-tool", {"always_allow_tool"}},
    {"allow-clear-active-account", {"clear_active_account"}},
    {"allow-close-settings-window", {"close_settings_window"}},
    {"allow-connect-connector", {"connect_connector", "cancel_connector_connection"}},
    {"allow-desktop-feature-flags", {"get_desktop_feature_flags", "set_desktop_feature_flags"}},
    {"allow-desktop-notification-open-settings", {"desktop_notification_open_settings"}},
    {"allow-desktop-notification-permission",
     {"desktop_notification_permission", "desktop_notification_permission_state"}},
    {"allow-desktop-notification-show", {"desktop_notification_show"}},
    {"allow-disconnect-connector", {"disconnect_connector"}},
    {"allow-export-pdf", {"export_pdf"}},
    {"allow-get-app-settings", {"get_app_settings"}},
    {"allow-get-builtin-tools", {"get_builtin_tools"}},
    {"allow-get-tool-registry", {"get_tool_registry"}},
    {"allow-get-web-theme", {"get_web_theme"}},
    {"allow-hide-search", {"hide_search"}},
    {"allow-inject-search", {"inject_search"}},
    {"allow-invoke-tool", {"invoke_tool"}},
    {"allow-is-account-signed-in", {"is_account_signed_in"}},
    {"allow-is-secure-storage-available", {"is_secure_storage_available"}},
    {"allow-list-mcp-servers", {"list_mcp_servers"}},
    {"allow-open-settings-window", {"open_settings_window"}},
    {"allow-pick-directory", {"pick_directory"}},
    {"allow-register-schedule-execution-context", {"register_schedule_execution_context"}},
    {"allow-remove-mcp-server", {"remove_mcp_server"}},
    {"allow-report-web-theme", {"report_web_theme"}},
    {"allow-reset-local-configuration", {"reset_local_configuration"}},
    {"allow-respond-tool-approval", {"respond_tool_approval"}},
    {"allow-reveal-download", {"reveal_download"}},
    {"allow-save-app-settings", {"save_app_settings"}},
    {"allow-save-mcp-server", {"save_mcp_server"}},
    {"allow-schedule-connect", {"schedule_connect"}},
    {"allow-schedule-pending", {"schedule_pending"}},
    {"allow-schedule-replace", {"schedule_replace"}},
    {"allow-schedule-report-status", {"schedule_report_status"}},
    {"allow-schedule-run-now", {"schedule_run_now"}},
    {"allow-schedule-unsettled", {"schedule_unsettled"}},
    {"allow-set-active-account", {"set_active_account"}},
    {"allow-set-connector-enabled", {"set_connector_enabled"}},
    {"allow-set-tool-policy", {"set_tool_policy"}},
    {"allow-skill-cache-retain", {"skill_cache_retain"}},
    {"allow-skill-execute-script", {"skill_execute_script"}},
    {"allow-skill-sync-bundle", {"skill_sync_bundle"}},
    {"allow-start-browser-login", {"start_browser_login"}},
    {"allow-take-pending-settings-tab", {"take_pending_settings_tab"}},
    {"allow-take-quick-ask", {"take_quick_ask"}},
};

// Bundled pages in every window, and (as "web-app") the hosted web app. The shell grants only
// what our pages use of its own commands: event subscription and the log.
constexpr std::string_view kDefaultCapability = R"({
  "identifier": "default",
  "description": "Bundled pages in every Ovra window. main_window::web_app_capability grants the same permissions to the hosted web app at OVRA_URL's origin.",
  "windows": ["*"],
  "permissions": [
    "core:default",
    "core:event:default",
    "allow-get-app-settings",
    "allow-save-app-settings",
    "allow-close-settings-window",
    "allow-open-settings-window",
    "allow-take-pending-settings-tab",
    "allow-report-web-theme",
    "allow-get-web-theme",
    "allow-start-browser-login",
    "allow-desktop-feature-flags",
    "allow-is-account-signed-in",
    "allow-set-active-account",
    "allow-clear-active-account",
    "allow-skill-sync-bundle",
    "allow-skill-cache-retain",
    "allow-skill-execute-script",
    "allow-desktop-notification-permission",
    "allow-desktop-notification-show",
    "allow-desktop-notification-open-settings",
    "allow-reveal-download",
    "allow-export-pdf",
    "allow-schedule-connect",
    "allow-schedule-replace",
    "allow-schedule-run-now",
    "allow-schedule-pending",
    "allow-schedule-unsettled",
    "allow-schedule-report-status",
    "allow-inject-search",
    "allow-take-quick-ask",
    "allow-hide-search",
    "allow-get-tool-registry",
    "allow-get-builtin-tools",
    "allow-is-secure-storage-available",
    "allow-set-connector-enabled",
    "allow-set-tool-policy",
    "allow-respond-tool-approval",
    "allow-invoke-tool",
    "allow-register-schedule-execution-context",
    "allow-connect-connector",
    "allow-disconnect-connector",
    "allow-save-mcp-server",
    "allow-list-mcp-servers",
    "allow-remove-mcp-server",
    "allow-pick-directory",
    "log:default"
  ]
})";

// Builds a manifest whose default group lists `default_members` and whose permissions each allow
// one command and deny none; a group member without a colon is later qualified with this
// manifest's name.
PermissionManifest manifest(std::string name, std::vector<std::string> default_members,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> allow) {
    PermissionManifest m{std::move(name), PermissionGroup{"default", std::move(default_members)}, {}};
    for (const auto& [permission, command] : allow)
        m.permissions.emplace(permission, CommandPermission{std::string(permission), {std::string(command)}, {}});
    return m;
}

// The app manifest has no default group, so a bare "default" in a capability is rejected as
// unknown. Each of its permissions allows the commands of its row, while the core manifest only
// forwards its default group to that of core:event.
std::map<std::string, PermissionManifest> built_in_manifests() {
    std::map<std::string, PermissionManifest> manifests;
    PermissionManifest app{std::string(kAppManifest), std::nullopt, {}};
    for (const auto& row : kAppPermissions) {
        CommandPermission permission{std::string(row.permission), {}, {}};
        for (auto command : row.commands) permission.allowed.emplace_back(command);
        app.permissions.emplace(permission.identifier, std::move(permission));
    }
    manifests.emplace(app.name, std::move(app));
    manifests.emplace("core", manifest("core", {"core:event:default"}, {}));
    manifests.emplace("core:event", manifest("core:event", {"allow-listen", "allow-unlisten"},
                                             {{"allow-listen", "listen"}, {"allow-unlisten", "unlisten"}}));
    manifests.emplace("log", manifest("log", {"allow-log"}, {{"allow-log", "log"}}));
    return manifests;
}

// The name a command of `manifest` stands under in the grant table.
std::string table_name(std::string_view manifest, std::string_view command) {
    // Example: ("core:event", "listen") gives "plugin:event|listen", ("log", "log") gives
    // "plugin:log|log", and an app command such as "export_pdf" stays as it is.
    if (manifest == kAppManifest) return std::string(command);
    std::string_view service = manifest;
    if (service.starts_with("core:")) service.remove_prefix(5);
    std::string name = "plugin:";
    name += service;
    name += '|';
    name += command;
    return name;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, text); });
}

// A local grant fits only a local caller; a remote grant fits only a non-local caller whose origin
// matches its URL pattern. The caller must then match a webview pattern or a window pattern, so a
// grant with both lists empty never fits.
bool fits(const CommandGrant& grant, const CallerInfo& caller) {
    const bool context_fits =
        grant.local ? caller.is_local : !caller.is_local && glob_match(grant.remote_url, caller.origin);
    if (!context_fits) return false;
    return matches_any(grant.webviews, caller.webview_label) || matches_any(grant.windows, caller.window_label);
}

// A missing key yields an empty list unless it is required. A present key must be an array of
// strings, and the first element that is not a string fails the whole list.
Result<std::vector<std::string>> text_list(const json::Json& object, std::string_view key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) return fail(json::missing_field(key));
        return std::vector<std::string>{};
    }
    if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) return fail(json::invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

std::string acl_refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string_view default_capability_json() {
    return kDefaultCapability;
}

// '*' matches any run of characters and '?' exactly one; every other character matches only
// itself, case-sensitively, and there is no escape.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear enough for labels and origins.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match an empty rest, so "*" matches "" and "ab*" matches "ab".
    return p == pattern.size();
}

// Required fields are "identifier", which must be a string, and "permissions". An absent
// "description" or "local" keeps the Capability's default. An absent "windows" or "webviews"
// becomes an empty list. "remote" may be absent or null, but when present it must be an object
// holding a "urls" list.
Result<Capability> parse_capability(std::string_view text) {
    OVRA_TRY(json::Json value, json::parse_strict(text));
    if (!value.is_object()) return fail(json::invalid_type(value, "a capability object"));
    Capability capability;
    auto identifier = value.find("identifier");
    if (identifier == value.end()) return fail(json::missing_field("identifier"));
    if (!identifier->is_string()) return fail(json::invalid_type(*identifier, "a string"));
    capability.identifier = identifier->get<std::string>();
    if (auto it = value.find("description"); it != value.end()) {
        if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
        capability.description = it->get<std::string>();
    }
    if (auto it = value.find("local"); it != value.end()) {
        if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
        capability.local = it->get<bool>();
    }
    if (auto it = value.find("remote"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return fail(json::invalid_type(*it, "a remote object"));
        OVRA_TRY(capability.remote_urls, text_list(*it, "urls", true));
    }
    OVRA_TRY(capability.windows, text_list(value, "windows", false));
    OVRA_TRY(capability.webviews, text_list(value, "webviews", false));
    OVRA_TRY(capability.permissions, text_list(value, "permissions", true));
    return capability;
}

// Writes the fields in a fixed key order; "remote" appears only when there are URLs, while empty
// window, webview and permission lists are written as empty arrays.
json::OrderedJson capability_to_json(const Capability& capability) {
    json::OrderedJson out;
    out["identifier"] = capability.identifier;
    out["description"] = capability.description;
    out["local"] = capability.local;
    if (!capability.remote_urls.empty()) out["remote"] = {{"urls", capability.remote_urls}};
    out["windows"] = capability.windows;
    out["webviews"] = capability.webviews;
    out["permissions"] = capability.permissions;
    return out;
}

// Builds the authority with the built-in manifests, then adds the default capability and the
// settings-overlay capability. If either fails to resolve, it throws std::logic_error instead of
// returning an authority with missing grants.
std::shared_ptr<CommandAuthority> CommandAuthority::built_in() {
    auto authority = std::make_shared<CommandAuthority>(built_in_manifests());
    // Both are constants checked by the tests; a failure here is a programming error.
    auto default_capability = parse_capability(kDefaultCapability);
    if (!default_capability || !authority->add_capability(*default_capability))
        throw std::logic_error("built-in capability \"default\" does not resolve");
    // Grants the two app permissions that the default capability leaves out, always-allow-tool and
    // reset-local-configuration, matched by the settings-overlay label.
    Capability overlay{"settings-overlay",
                       "The settings page in the settings overlay.",
                       true,
                       {},
                       {},
                       {std::string(kSettingsOverlay)},
                       {"allow-always-allow-tool", "allow-reset-local-configuration"}};
    if (!authority->add_capability(overlay))
        throw std::logic_error("built-in capability \"settings-overlay\" does not resolve");
    return authority;
}

CommandAuthority::CommandAuthority(std::map<std::string, PermissionManifest> manifests)
    : m_manifests(std::move(manifests)) {}

// Adds the grants that one identifier contributes to `allowed` and `denied`. The part before the
// last colon names the manifest and the rest names the permission, so "core:event:allow-listen" is
// permission "allow-listen" of "core:event"; without a colon, the app manifest is used. A name
// that is not a permission may be the manifest's default group, whose members are resolved in
// turn.
Result<void> CommandAuthority::resolve(const Capability& capability, std::string_view identifier, Table& allowed,
                                       Table& denied, int depth) const {
    auto unknown = [&] {
        return fail("capability `" + capability.identifier + "` names unknown permission `" + std::string(identifier) +
                    "`");
    };
    // Group expansion deeper than eight levels is reported as an unknown permission, which also
    // stops a group that names itself.
    if (depth > 8) return unknown();
    const auto colon = identifier.rfind(':');
    const std::string manifest_name =
        colon == std::string_view::npos ? std::string(kAppManifest) : std::string(identifier.substr(0, colon));
    const std::string_view name = colon == std::string_view::npos ? identifier : identifier.substr(colon + 1);
    auto manifest = m_manifests.find(manifest_name);
    if (manifest == m_manifests.end()) return unknown();

    if (auto permission = manifest->second.permissions.find(std::string(name));
        permission != manifest->second.permissions.end()) {
        std::vector<CommandGrant> grants;
        // Each command gets one local grant if the capability is local, plus one remote grant per
        // URL, all carrying the capability's window and webview patterns. A capability with
        // neither still creates the command's key with an empty list, so the command shows in
        // allowed_commands yet check never allows it.
        if (capability.local) grants.push_back(CommandGrant{true, {}, capability.windows, capability.webviews});
        for (const auto& url : capability.remote_urls)
            grants.push_back(CommandGrant{false, url, capability.windows, capability.webviews});
        for (const auto& command : permission->second.allowed) {
            auto& list = allowed[table_name(manifest_name, command)];
            list.insert(list.end(), grants.begin(), grants.end());
        }
        for (const auto& command : permission->second.denied) {
            auto& list = denied[table_name(manifest_name, command)];
            list.insert(list.end(), grants.begin(), grants.end());
        }
        return {};
    }
    const auto& group = manifest->second.default_group;
    if (!group || group->identifier != name) return unknown();
    for (const auto& member : group->members) {
        // Example: "core:default" reaches group "default" of "core". Its member
        // "core:event:default" keeps its colon and expands to "core:event:allow-listen" and
        // "core:event:allow-unlisten". These allow "plugin:event|listen" and
        // "plugin:event|unlisten".
        const std::string qualified = member.find(':') == std::string::npos ? manifest_name + ":" + member : member;
        auto resolved = resolve(capability, qualified, allowed, denied, depth + 1);
        if (!resolved) return resolved;
    }
    return {};
}

Result<void> CommandAuthority::add_capability(const Capability& capability) {
    // Resolve into scratch tables first so a capability that fails adds nothing.
    Table allowed, denied;
    for (const auto& identifier : capability.permissions) {
        auto resolved = resolve(capability, identifier, allowed, denied, 0);
        if (!resolved) return resolved;
    }
    // Resolution only reads the manifests, so the lock is held just for the merge. Grants are
    // appended, so adding the same capability twice doubles its entries without changing any
    // decision.
    std::lock_guard lock(m_mutex);
    for (auto& [command, grants] : allowed) {
        auto& list = m_allowed[command];
        list.insert(list.end(), grants.begin(), grants.end());
    }
    for (auto& [command, grants] : denied) {
        auto& list = m_denied[command];
        list.insert(list.end(), grants.begin(), grants.end());
    }
    return {};
}

Result<void> CommandAuthority::add_capability_json(std::string_view text) {
    auto capability = parse_capability(text);
    if (!capability) return fail("invalid capability: " + capability.error().message);
    return add_capability(*capability);
}

// A fitting deny grant wins over any allow grant; a command with no allow entry, or with none that
// fits the caller, is refused.
AclDecision CommandAuthority::check(const CallerInfo& caller, std::string_view command) const {
    std::lock_guard lock(m_mutex);
    if (auto denied = m_denied.find(command); denied != m_denied.end()) {
        for (const auto& grant : denied->second)
            if (fits(grant, caller)) return AclDecision::not_allowed;
    }
    auto allowed = m_allowed.find(command);
    if (allowed == m_allowed.end()) return AclDecision::not_allowed;
    for (const auto& grant : allowed->second)
        if (fits(grant, caller)) return AclDecision::allowed;
    return AclDecision::not_allowed;
}

// Returns a copy taken under the lock, so the caller can read it while capabilities are still
// being added.
std::vector<CommandGrant> CommandAuthority::allowed_grants(std::string_view command) const {
    std::lock_guard lock(m_mutex);
    auto it = m_allowed.find(command);
    return it == m_allowed.end() ? std::vector<CommandGrant>{} : it->second;
}

// Names come out in std::map key order.
std::vector<std::string> CommandAuthority::allowed_commands() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [command, grants] : m_allowed) out.push_back(command);
    return out;
}

AclDecision check_command(const AppContext& context, const CallerInfo& caller, std::string_view command) {
    // A context without an authority refuses every command, and add_capability below fails for
    // such a context instead of dereferencing null.
    if (!context.authority) return AclDecision::not_allowed;
    return context.authority->check(caller, command);
}

Result<void> add_capability(AppContext& context, const Capability& capability) {
    if (!context.authority) return fail("the application context has no command authority");
    return context.authority->add_capability(capability);
}

}  // namespace ovra::config
