#pragma once

// Which page may call which IPC command. The application's own manifest "__app-acl__" holds
// one "allow-" permission per command; the shell's manifests hold the few shell commands our
// pages use. Capabilities grant permissions to windows, web views and page origins; resolving
// them gives the grant table that every call is checked against.
//
// Names of the shell's own commands in the grant table (and on the page's invoke):
//   "plugin:event|listen", "plugin:event|unlisten"
//   "plugin:log|log"  (args {level: "error"|"warn"|"info"|"debug", message})
// i.e. "plugin:" + service + "|" + command, where a manifest "core:event" is the service "event".

#include "common/error.hpp"
#include "common/json.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::config {

struct AppContext;

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

struct PermissionGroup {
    std::string identifier;  // "default"
    // A member without a colon is a permission of the same manifest; a qualified one
    // ("core:event:default") is resolved from the top again.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::string name;  // "__app-acl__", "core", "core:event", "log"
    std::optional<PermissionGroup> default_group;
    std::map<std::string, CommandPermission> permissions;
};

struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;                     // grants apply to local pages
    std::vector<std::string> remote_urls;  // remote pages whose origin matches one pattern
    std::vector<std::string> windows;      // window label globs
    std::vector<std::string> webviews;     // web view label globs
    std::vector<std::string> permissions;
    bool operator==(const Capability&) const = default;
};

// Parses the JSON form (keys "identifier", "description", "local", "remote": {"urls": […]},
// "windows", "webviews", "permissions"; "$schema" and "platforms" are ignored).
Result<Capability> parse_capability(std::string_view text);
json::OrderedJson capability_to_json(const Capability& capability);

// The JSON text of the built-in capability "default", the template of "web-app".
std::string_view default_capability_json();

struct CommandGrant {
    bool local = true;
    std::string remote_url;  // the origin pattern when not local
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool operator==(const CommandGrant&) const = default;
};

struct CallerInfo {
    std::string window_label;
    std::string webview_label;
    std::string origin;     // the calling top frame's origin
    bool is_local = false;  // served by the shell's local-page scheme
};

// The check answers allowed or not_allowed; not_found is the dispatcher's answer for a granted
// name that no command row knows ("Command {name} not found").
enum class AclDecision { allowed, not_allowed, not_found };

// "Command {command} not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

// Manifests plus the resolved grant table. Checks and additions take one lock, so a capability
// added at run time becomes visible to later calls all at once. Any thread.
class CommandAuthority {
public:
    // The built-in manifests with "default" and the settings-overlay capability resolved.
    static std::shared_ptr<CommandAuthority> built_in();

    CommandAuthority(std::map<std::string, PermissionManifest> manifests);

    AclDecision check(const CallerInfo& caller, std::string_view command) const;
    // Resolves the capability against the manifests and merges its grants; a capability that
    // names an unknown manifest, permission or group adds nothing and fails.
    Result<void> add_capability(const Capability& capability);
    // The JSON form; a text that does not parse fails with "invalid capability: {reason}".
    Result<void> add_capability_json(std::string_view text);

    // Snapshots for inspection.
    std::vector<CommandGrant> allowed_grants(std::string_view command) const;
    std::vector<std::string> allowed_commands() const;
    const std::map<std::string, PermissionManifest>& manifests() const { return m_manifests; }

private:
    using Table = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
    Result<void> resolve(const Capability& capability, std::string_view identifier, Table& allowed, Table& denied,
                         int depth) const;

    std::map<std::string, PermissionManifest> m_manifests;
    mutable std::mutex m_mutex;
    Table m_allowed;
    Table m_denied;
};

// Glob match of a label or origin: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

AclDecision check_command(const AppContext& context, const CallerInfo& caller, std::string_view command);
Result<void> add_capability(AppContext& context, const Capability& capability);

}  // namespace ovra::config
