#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ovra::shell {

// A key combination of the quick-ask shortcut: modifiers and one key, the key held as its X
// key-symbol name ("l", "space", "F5", "comma").
struct KeyCombination {
    enum Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
    std::uint8_t modifiers = 0;
    std::string key;
    bool operator==(const KeyCombination&) const = default;
};

// Parses "Ctrl+L", "CommandOrControl+Shift+Space", "Alt+F5": modifier names and one key
// joined by "+", case-insensitive. Errors name the part that was not understood.
Result<KeyCombination> parse_shortcut(std::string_view text);

// The accelerator form the key grabber reads: "<Ctrl>l", "<Ctrl><Shift>space".
std::string to_accelerator(const KeyCombination& combination);

// System-wide shortcuts (an X11 key grab). Main thread only; the GTK half implements it and the
// setup step registers it as application state when the system supports it.
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Fails when the combination cannot be grabbed (another program holds it).
    virtual Result<void> register_shortcut(const KeyCombination& combination) = 0;
    virtual Result<void> unregister_shortcut(const KeyCombination& combination) = 0;
};

namespace gtk {
// The service on an X11 display (keybinder; after gtk_init), defined by the GTK half.
// `on_pressed` runs on the main thread when a registered combination is pressed. Main thread only.
Result<std::shared_ptr<GlobalShortcuts>> create_global_shortcuts(std::function<void(const KeyCombination&)> on_pressed);
}  // namespace gtk

}  // namespace ovra::shell
