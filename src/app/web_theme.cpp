/*
 * Keeps the theme last reported by the web page behind a mutex and serves two IPC commands.
 * report_web_theme stores the theme and announces changes, and get_web_theme reads it back.
 */
#include "app/web_theme.hpp"

#include "shell/event_sink.hpp"

namespace ovra::app {

std::optional<std::string> WebThemeState::get() const {
    std::lock_guard lock(m_mutex);
    return m_theme;
}

bool WebThemeState::set(const std::string& theme) {
    std::lock_guard lock(m_mutex);
    // Returns false for a repeated theme, so reporting the same value twice emits no second event.
    if (m_theme == theme) return false;
    m_theme = theme;
    return true;
}

namespace {

core::CommandResult report_web_theme(const core::CommandContext& call, const json::Json& args) {
    core::ArgReader reader(call.command, args);
    // Only light or dark is accepted; any other value fails before the state is touched.
    OVRA_TRY(std::string theme, reader.variant("theme", {"light", "dark"}));
    OVRA_TRY(auto state, call.states->get<WebThemeState>());
    // The event goes out after the lock is released (set() holds it only while comparing).
    if (state->set(theme)) {
        // Without an EventSink the new theme is still stored but not announced.
        if (auto events = call.states->try_get<shell::EventSink>()) events->emit(kWebThemeChanged, theme);
    }
    return json::Json(nullptr);
}

core::CommandResult get_web_theme(const core::CommandContext& call, const json::Json&) {
    OVRA_TRY(auto state, call.states->get<WebThemeState>());
    auto theme = state->get();
    // Answers null until the page has reported a theme.
    return theme ? json::Json(*theme) : json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"report_web_theme", report_web_theme, nullptr},
    {"get_web_theme", get_web_theme, nullptr},
};

}  // namespace

std::span<const core::CommandRow> web_theme_command_rows() {
    return kRows;
}

}  // namespace ovra::app
