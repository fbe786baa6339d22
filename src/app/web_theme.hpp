#pragma once

#include "core/command.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace ovra::app {

// The theme ("light" or "dark") the hosted web app last reported; empty until it reports one.
// Kept in memory only.
class WebThemeState {
public:
    std::optional<std::string> get() const;
    // True when the value changed.
    bool set(const std::string& theme);

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_theme;
};

inline constexpr std::string_view kWebThemeChanged = "web-theme:changed";

// report_web_theme and get_web_theme.
std::span<const core::CommandRow> web_theme_command_rows();

}  // namespace ovra::app
