#pragma once

// The read-only bundle of built-in data the window shell needs before it starts: identity,
// content security policy, service settings (deep link, updater), the asset table, the default
// window icon, package information and the command authority. Every value is fixed when the
// program is built; building the context reads nothing from disk.

#include "common/json.hpp"
#include "config/asset_table.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ovra::config {

class CommandAuthority;

// The scheme and host of the local pages the shell serves from the asset table.
inline constexpr std::string_view kLocalScheme = "ovra";
inline constexpr std::string_view kLocalOrigin = "ovra://localhost";
inline constexpr std::string_view kDeepLinkScheme = "kavrin-ovra";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string description;
    std::string short_name;
};

struct DiskImageLayout {
    int window_width = 0;
    int window_height = 0;
    int app_x = 0, app_y = 0;
    int applications_link_x = 0, applications_link_y = 0;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // the release manifest of this platform
    std::string pubkey;                  // Base64 of a minisign public-key file
};

struct Configuration {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    // Directive → source list. The order carries no meaning.
    std::map<std::string, std::string> content_security_policy;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    DiskImageLayout disk_image;
    bool with_global_page_api = true;
    // Service settings by service name: "deep-link" and "updater".
    json::Json plugins;

    std::string deep_link_scheme() const;  // the first desktop scheme of "deep-link"
    UpdaterSettings updater() const;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

struct AppContext {
    Configuration config;
    const AssetTable* assets = nullptr;
    Icon default_icon;
    PackageInfo package;
    // Manifests and grant table. Shared so the shell's threads and the setup step see one
    // table; it has a lock of its own (the only mutable part of the context).
    std::shared_ptr<CommandAuthority> authority;
};

// Pure: no I/O, no failure on the built-in values.
AppContext build_app_context(const AssetTable& assets);
// The same with the asset table compiled into this program.
AppContext build_app_context();

}  // namespace ovra::config
