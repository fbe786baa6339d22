#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "core/command.hpp"
#include "runtime/task.hpp"
#include "settings/settings_files.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/state_registry.hpp"

namespace ovra::settings {

// get_app_settings, save_app_settings, and the settings window's commands.
std::span<const core::CommandRow> command_rows();

// The quick-ask shortcut in effect for stored settings: the stored text when it parses, else
// the default; none while the shortcut is switched off. `text` names it in logs.
struct EffectiveShortcut {
    std::string text;
    shell::KeyCombination combination;
};
std::optional<EffectiveShortcut> effective_search_shortcut(const DeviceSettings& stored);

// The settings of this machine merged with those of the active account (the defaults while
// signed out). Blocking file work.
Result<AppSettings> get_app_settings(shell::StateRegistry* states);

// Validates the shortcut, moves the global shortcut (putting the old one back when the new one
// cannot be had), switches launch at login, writes both files and refreshes the account's
// "filesystem" and "bash" connectors. The first failure ends it; steps done stay done.
runtime::Task<Result<void>> save_app_settings(shell::StateRegistry* states, AppSettings settings);

}  // namespace ovra::settings
