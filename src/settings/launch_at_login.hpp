#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace ovra::settings {

// Launch at login as an XDG autostart entry: "{bundle id}.desktop" in the user's autostart
// folder, starting this executable. Blocking file work; any thread.
class LaunchAtLogin {
public:
    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) and the running executable.
    LaunchAtLogin();
    LaunchAtLogin(std::filesystem::path autostart_dir, std::filesystem::path executable);

    Result<void> enable() const;
    // A missing entry counts as disabled.
    Result<void> disable() const;
    bool is_enabled() const;

    std::filesystem::path entry_path() const;
    // The entry's text; the executable is quoted for the Exec key's rules.
    std::string entry_text() const;

private:
    std::filesystem::path m_autostart_dir;
    std::filesystem::path m_executable;
};

}  // namespace ovra::settings
