#pragma once

// Sign-in through the system browser: a session fork reserved with the maker's service, the
// account service's desktop sign-in page opened in the browser, and the deep link that brings
// the user back, whose state token picks the fork to hand to the web app in the main window.

#include "common/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "shell/state_registry.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::browser_login {

using ForkKey = std::array<unsigned char, 32>;

struct Handoff {
    std::string selector;
    ForkKey fork_key{};
    std::string state;
    bool operator==(const Handoff&) const = default;
};

// The browser sign-in in progress, one per process; registered empty by the setup step.
// Locked only to copy, replace, compare or empty. Any thread.
class PendingHandoff {
public:
    enum class Match { nothing_pending, other_state, matched };

    void replace(Handoff handoff);
    std::optional<Handoff> copy() const;
    void discard();
    // Takes the pending hand-off out when its state equals `state` (byte comparison); leaves it
    // in place otherwise.
    std::pair<Match, std::optional<Handoff>> take_matching(std::string_view state);

private:
    mutable std::mutex m_mutex;
    std::optional<Handoff> m_pending;
};

struct ReserveReply {
    long status = 0;
    std::string body;
};

// What the sign-in needs from outside, registered by the setup step: the reserve request (a
// blocking GET with extra header lines, answering the status and body, or the client's error)
// and the service's certificate where a test build names one.
struct BrowserLoginServices {
    std::function<Result<ReserveReply>(const std::string& url, const std::vector<std::string>& headers)> reserve;
    // How long start_browser_login waits for the browser to open before it answers anyway.
    runtime::Duration start_wait = std::chrono::seconds(30);
};

// Told once how the start of a sign-in went: the browser opened, or the task's error.
using StartOutcome = runtime::OneShot<Result<void>>::Sender;

// The shared HTTP client: the system's CAs (plus the test build's stand-in certificate), and a
// 60 s limit, past the command's `start_wait`, so that a server that never answers does not hold
// a blocking-pool thread for good. Blocking.
Result<ReserveReply> reserve_with_curl(const std::string& url, const std::vector<std::string>& headers);

// "linux-ovra": platform "-" product.
std::string_view client_id();
// "x-kv-appversion: linux-ovra@0.5.11"
std::string app_version_header();

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case hex digits.
std::string percent_encode_component(std::string_view text);
// 8 characters of Crockford's Base32 alphabet (digits, upper-case letters but I, L, O, U).
bool valid_user_code(std::string_view code);
// 1 to 256 printable ASCII characters other than the blank.
bool valid_selector(std::string_view selector);

// "{account}/desktop/login?app=ovra&pv=3&redirectUrl={deep link}#payload={payload}"; the
// account text without its trailing "/". Fails when a payload field holds ":".
Result<std::string> browser_page_url(std::string_view account_text, std::string_view user_code, const ForkKey& fork_key,
                                     std::string_view state);
// "{service}/login#selector={}&sk={}&pv=3&p=1&returnUrl=%2F"
std::string handoff_url(std::string_view service_text, const Handoff& handoff);

// Empties PendingHandoff, then starts the sign-in task and returns at once; `outcome`, when
// given, hears how the task ended. Any thread.
void spawn_browser_login(shell::StateRegistry& states, std::shared_ptr<StartOutcome> outcome = nullptr);
void discard_pending_handoff(shell::StateRegistry& states);
// The sign-in task; its error is what it logged.
runtime::Task<Result<void>> run_browser_login(shell::StateRegistry* states);
// Navigates the main web view to the hand-off URL. Main thread.
Result<void> hand_off_to_web_app(shell::StateRegistry& states, const Handoff& handoff);

// URLs of the app's scheme that reached the app (deep links). An OAuth callback
// ("kavrin-ovra://oauth/callback?...") is handed on to the MCP sign-in; any other URL of the
// scheme is a sign-in callback. Main thread.
void browser_login_callback(shell::StateRegistry& states, const std::vector<std::string>& urls);

// Where OAuth callbacks go. Until the MCP sign-in listens, they are only logged.
void set_oauth_callback_sink(std::function<void(const std::string& url)> sink);

}  // namespace ovra::browser_login
