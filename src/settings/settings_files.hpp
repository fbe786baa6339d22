#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ovra::settings {

// The quick-ask key on a fresh profile. Not Ctrl+L: a system-wide grab of it would take the
// address bar and clear-screen key away from every other program while the app runs.
inline constexpr std::string_view kDefaultSearchShortcut = "Ctrl+Alt+Space";

// This machine's settings, whoever is signed in: "settings.json" in the config folder.
struct DeviceSettings {
    std::string search_shortcut = std::string(kDefaultSearchShortcut);
    bool search_shortcut_enabled = true;
    bool launch_at_startup = false;
    bool settings_hotkey_enabled = true;
    bool operator==(const DeviceSettings&) const = default;
};

// One account's settings: "settings.json" in the account's folder.
struct AccountSettings {
    std::vector<std::string> filesystem_allowed_roots;  // as the user gave them, unchecked
    bool filesystem_write_enabled = false;
    bool bash_enabled = false;
    bool operator==(const AccountSettings&) const = default;
};

// The merged record the settings page reads and writes.
struct AppSettings {
    DeviceSettings device;
    AccountSettings account;
    bool operator==(const AppSettings&) const = default;
};

// Decoding with each record's required keys; unknown keys are ignored. Error texts in the JSON
// reader's words ("missing field `launch_at_startup`", "invalid type: ..., expected a boolean").
Result<DeviceSettings> decode_device_settings(const json::Json& value);
Result<AccountSettings> decode_account_settings(const json::Json& value);
Result<AppSettings> decode_app_settings(const json::Json& value);

// Keys in the stored (and page) order.
json::OrderedJson to_json(const DeviceSettings& settings);
json::OrderedJson to_json(const AccountSettings& settings);
json::OrderedJson to_json(const AppSettings& settings);

// Called with ("ovra.config", "Settings load failed" / "Settings save failed"); the failure
// reporter installs it at start-up. Any thread.
void set_failure_reporter(std::function<void(std::string_view category, std::string_view text)> reporter);

// A missing file gives the defaults and creates nothing. Errors: "Could not find config
// directory: {e}", "Failed to read settings: {e}", "Failed to parse settings: {e} at line L
// column C". Blocking file work.
Result<DeviceSettings> load_device_settings();
Result<AccountSettings> load_account_settings(std::string_view account_id);

// Replace the whole file atomically. Errors: "Failed to create settings directory: {e}",
// "Failed to serialize settings: {e}", "Failed to write settings: {e}". Blocking file work.
Result<void> save_device_settings(const DeviceSettings& settings);
Result<void> save_settings(std::string_view account_id, const AccountSettings& settings);

Result<std::filesystem::path> device_settings_path();
Result<std::filesystem::path> account_settings_path(std::string_view account_id);

}  // namespace ovra::settings
