/*
 * Hands a question from the quick-ask window to the main window. inject_search checks the query
 * and the main window's current origin, stores the query in QuickAskState under a fresh nonce and
 * navigates the main window to the service URL with the nonce in the fragment. The page then calls
 * take_quick_ask with that nonce to collect the query once, before it expires.
 */
#include "app/quick_ask.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "core/origin.hpp"
#include "core/service_origin.hpp"
#include "main_window/main_window.hpp"
#include "shell/window_host.hpp"

namespace ovra::app {

std::string new_quick_ask_nonce() {
    // 16 random bytes encode to 22 unpadded URL-safe characters, fit to place in a URL fragment.
    auto raw = random::bytes(16);
    return base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                          base64::Alphabet::url_safe, false);
}

std::string QuickAskState::store(std::string query) {
    // The nonce and timestamp are made before locking; the nonce is copied out because the request
    // is moved into the state.
    QuickAskRequest request{new_quick_ask_nonce(), std::move(query), m_now()};
    std::string nonce = request.nonce;
    std::lock_guard lock(m_mutex);
    m_request = std::move(request);
    return nonce;
}

std::optional<std::string> QuickAskState::take(std::string_view nonce) {
    auto now = m_now();
    std::lock_guard lock(m_mutex);
    if (!m_request) return std::nullopt;
    // Expiry is checked before the nonce, so an expired request is dropped by any take, matching
    // or not.
    if (now - m_request->created_at > m_expiry) {
        m_request.reset();
        return std::nullopt;
    }
    if (m_request->nonce != nonce) return std::nullopt;
    std::string query = std::move(m_request->query);
    m_request.reset();
    return query;
}

void QuickAskState::clear() {
    std::lock_guard lock(m_mutex);
    m_request.reset();
}

std::optional<QuickAskRequest> QuickAskState::peek() const {
    std::lock_guard lock(m_mutex);
    return m_request;
}

namespace {

std::string trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

core::CommandResult inject_search(const core::CommandContext& call, const json::Json& args) {
    core::ArgReader reader(call.command, args);
    OVRA_TRY(std::string query, reader.text("query"));
    // Only the window labelled search may inject; the query argument is read first, so a missing
    // query fails before this check.
    if (call.window_label != "search") {
        log::get("ovra_lib::quick_ask::window")->warn("inject_search refused from window {}", call.window_label);
        return fail("Quick ask is only available from the quick-ask window");
    }
    std::string trimmed = trim(query);
    if (trimmed.empty()) return fail("Nothing to ask");
    auto windows = call.states->try_get<shell::WindowHost>();
    if (!windows || !windows->has_webview(main_window::kLabel)) return fail("Ovra window is not open");
    // The configured service URL is checked first so a bad setting is named instead of reading as
    // a sign-in problem.
    if (auto error = core::url_parse_error(core::ovra_url())) return fail("OVRA_URL is not a URL: " + *error);
    OVRA_TRY(std::string current, windows->url(main_window::kLabel));
    auto service = core::origin_of(core::ovra_url());
    auto shown = core::origin_of(current);
    // If the main window shows an origin other than the service's, it is brought forward and the
    // call fails without storing anything.
    if (!service || !shown || *service != *shown) {
        if (auto shown_ok = main_window::show_main_window(*call.states); !shown_ok)
            return std::unexpected(shown_ok.error());
        return fail("Sign in to Ovra first");
    }
    OVRA_TRY(auto state, call.states->get<QuickAskState>());
    std::string nonce = state->store(std::move(trimmed));
    std::string target = service->serialize() + core::url_path(core::ovra_url()) + "#quickask=" + nonce;
    if (auto navigated = windows->navigate(main_window::kLabel, target); !navigated) {
        // Without the navigation the page would never take the request, so it is removed at once.
        state->clear();
        return std::unexpected(navigated.error());
    }
    if (auto shown_ok = main_window::show_main_window(*call.states); !shown_ok)
        return std::unexpected(shown_ok.error());
    return json::Json(nullptr);
}

core::CommandResult take_quick_ask(const core::CommandContext& call, const json::Json& args) {
    core::ArgReader reader(call.command, args);
    OVRA_TRY(std::string nonce, reader.text("nonce"));
    if (call.webview_label != main_window::kLabel) {
        log::get("ovra_lib::quick_ask")->warn("quick-ask take refused from webview {}", call.webview_label);
        return fail("Quick ask is only available to the main window");
    }
    OVRA_TRY(auto state, call.states->get<QuickAskState>());
    // Null, not an error, when the nonce does not match or the request has expired.
    auto query = state->take(nonce);
    return query ? json::Json(*query) : json::Json(nullptr);
}

core::CommandResult hide_search(const core::CommandContext& call, const json::Json&) {
    OVRA_TRY(auto windows, call.states->get<shell::WindowHost>());
    // Hides whichever window made the call, not a fixed one.
    if (auto hidden = windows->hide(call.window_label); !hidden) return std::unexpected(hidden.error());
    return json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"inject_search", inject_search, nullptr},
    {"take_quick_ask", take_quick_ask, nullptr},
    {"hide_search", hide_search, nullptr},
};

}  // namespace

std::span<const core::CommandRow> quick_ask_command_rows() {
    return kRows;
}

}  // namespace ovra::app
