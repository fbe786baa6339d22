/*
 * Parses shortcut texts such as "CmdOrCtrl+Shift+K" into a KeyCombination and writes one out in
 * the "<Ctrl>k" accelerator form. The text is split on "+" and each part trimmed of spaces; every
 * part before the last must name a modifier, and the last must name a key, both matched without
 * regard to case. Keys are normalised to the symbol names the accelerator string uses, so
 * different spellings of one key give the same result.
 */
#include "shell/global_shortcut.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace ovra::shell {
namespace {

// Goes through unsigned char, since std::tolower of a negative char is undefined; all tables below
// hold lower-case text.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// "cmd" and "command" alone give Super; only the combined "...or..." spellings give Control, so
// "CmdOrCtrl" is Control and "Cmd" is Super.
std::optional<std::uint8_t> modifier_of(std::string_view name) {
    // On this system the "command" key of other platforms' shortcut texts is Control.
    static const std::pair<std::string_view, std::uint8_t> kModifiers[] = {
        {"ctrl", KeyCombination::Control},
        {"control", KeyCombination::Control},
        {"cmdorctrl", KeyCombination::Control},
        {"cmdorcontrol", KeyCombination::Control},
        {"commandorcontrol", KeyCombination::Control},
        {"commandorctrl", KeyCombination::Control},
        {"shift", KeyCombination::Shift},
        {"alt", KeyCombination::Alt},
        {"option", KeyCombination::Alt},
        {"super", KeyCombination::Super},
        {"meta", KeyCombination::Super},
        {"cmd", KeyCombination::Super},
        {"command", KeyCombination::Super},
    };
    auto name_lower = lower(name);
    for (const auto& [text, bit] : kModifiers) {
        if (name_lower == text) return bit;
    }
    return std::nullopt;
}

std::optional<std::string> key_of(std::string_view name) {
    auto name_lower = lower(name);
    // A single letter or digit keeps its lower-case form: "K" gives "k", "7" gives "7".
    if (name.size() == 1) {
        char c = name_lower[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    }
    // Function keys are "f" and one or two digits from 1 to 24, written back with a capital: "f12"
    // gives "F12", while "f0", "f25" and "f123" fall through.
    if (name_lower.size() >= 2 && name_lower[0] == 'f') {
        auto digits = name_lower.substr(1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            digits.size() <= 2) {
            // Cannot throw: digits is one or two decimal digits here.
            int n = std::stoi(digits);
            if (n >= 1 && n <= 24) return "F" + digits;
        }
    }
    // Code-style names: "Digit5" gives "5", "KeyA" gives "a".
    if (name_lower.size() == 6 && name_lower.starts_with("digit") && name_lower[5] >= '0' && name_lower[5] <= '9') {
        return std::string(1, name_lower[5]);
    }
    if (name_lower.size() == 4 && name_lower.starts_with("key") && name_lower[3] >= 'a' && name_lower[3] <= 'z') {
        return std::string(1, name_lower[3]);
    }
    // Named keys and punctuation map to symbol names, with aliases sharing one ("esc" and
    // "escape"); "+" cannot appear, as the split removes it.
    static const std::pair<std::string_view, std::string_view> kKeys[] = {
        {"space", "space"},
        {"enter", "Return"},
        {"return", "Return"},
        {"tab", "Tab"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
        {"comma", "comma"},
        {",", "comma"},
        {"period", "period"},
        {".", "period"},
        {"slash", "slash"},
        {"/", "slash"},
        {"semicolon", "semicolon"},
        {";", "semicolon"},
        {"quote", "apostrophe"},
        {"'", "apostrophe"},
        {"bracketleft", "bracketleft"},
        {"[", "bracketleft"},
        {"bracketright", "bracketright"},
        {"]", "bracketright"},
        {"backslash", "backslash"},
        {"\\", "backslash"},
        {"backquote", "grave"},
        {"`", "grave"},
        {"minus", "minus"},
        {"-", "minus"},
        {"equal", "equal"},
        {"=", "equal"},
    };
    for (const auto& [text, symbol] : kKeys) {
        if (name_lower == text) return std::string(symbol);
    }
    return std::nullopt;
}

}  // namespace

Result<KeyCombination> parse_shortcut(std::string_view text) {
    // Empty parts are kept: "Ctrl++" splits into "Ctrl", "", "" and then fails on the empty middle
    // part as an unknown modifier.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (auto& part : parts) {
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    }
    // Only empty or all-space text gets here; "+" alone fails below as an unknown modifier.
    if (parts.size() == 1 && parts[0].empty()) return fail("empty shortcut");

    KeyCombination combination;
    // A repeated modifier just sets the same bit again.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto bit = modifier_of(parts[i]);
        if (!bit) return fail("unknown modifier \"" + std::string(parts[i]) + "\" in \"" + std::string(text) + "\"");
        combination.modifiers |= *bit;
    }
    // A trailing "+", as in "Ctrl+", leaves an empty last part.
    if (parts.back().empty()) return fail("no key in \"" + std::string(text) + "\"");
    auto key = key_of(parts.back());
    if (!key) {
        // "Ctrl+Shift" is reported as having no key rather than an unknown one.
        if (modifier_of(parts.back())) return fail("no key in \"" + std::string(text) + "\"");
        return fail("unknown key \"" + std::string(parts.back()) + "\" in \"" + std::string(text) + "\"");
    }
    combination.key = std::move(*key);
    return combination;
}

std::string to_accelerator(const KeyCombination& combination) {
    std::string out;
    // The order is fixed whatever the text's order: "Shift+Ctrl+F5" gives "<Ctrl><Shift>F5".
    if (combination.modifiers & KeyCombination::Control) out += "<Ctrl>";
    if (combination.modifiers & KeyCombination::Shift) out += "<Shift>";
    if (combination.modifiers & KeyCombination::Alt) out += "<Alt>";
    if (combination.modifiers & KeyCombination::Super) out += "<Super>";
    return out + combination.key;
}

}  // namespace ovra::shell
