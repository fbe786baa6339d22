#pragma once

#include "common/error.hpp"
#include "shell/state_registry.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::main_window {

inline constexpr std::string_view kLabel = "ovra-window";  // window and web view
inline constexpr std::string_view kTitle = "Ovra: Your Private AI Assistant";
inline constexpr int kWidth = 1200;
inline constexpr int kHeight = 800;
inline constexpr std::string_view kSignInPage = "login.html";
inline constexpr std::string_view kE2eStubPage = "e2e_testing_stub.html";

// The first local page the main window showed; written once.
class LoginPage {
public:
    // True when this call remembered the URL (nothing was remembered before).
    bool remember_first(const std::string& url);
    std::optional<std::string> get() const;
    // The web app waits for the sign-in page to finish loading, so that it loads behind a page
    // the user sees instead of interrupting it. Taken once.
    void hold_web_app(std::string url);
    std::optional<std::string> take_held_web_app();

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_url;
    std::optional<std::string> m_held_web_app;
};

// Shows, unminimises and focuses the main window. Does nothing while an update is required
// or when the window does not exist. Main thread.
Result<void> show_main_window(shell::StateRegistry& states);

// A later start of the program reached this instance. Main thread.
void on_second_launch(shell::StateRegistry& states, const std::vector<std::string>& args, const std::string& cwd);

// A load of the main view finished: once the sign-in page has, the web app loads behind it.
// Main thread.
void on_main_load_finished(shell::StateRegistry& states, const std::string& url);

// The application is about to exit. Main thread.
void on_exit(shell::StateRegistry& states);

// Whether the main web view may load the URL; may start the web-app load or a return to the
// sign-in page. Main thread; never waits.
bool decide_main_navigation(shell::StateRegistry& states, const std::string& url);

// True when decide_main_navigation would let the URL load and do nothing else: the web app's
// pages (not its guest pages), the artifact shell, anything in end-to-end test mode. Pure;
// main thread.
bool allows_quietly(shell::StateRegistry& states, const std::string& url);

// A load of the main web view failed. When that left the view blank (the web app did not load
// before anything was shown), the sign-in page comes back rather than an empty window. Main
// thread.
void on_main_load_failed(shell::StateRegistry& states, const std::string& url, bool blank);

// The app's own local-page scheme ("ovra:"); the shell serves its pages under no other form.
bool is_local_page_url(std::string_view url);

// A query pair reason=signout or reason=session-expired (pairs decoded first).
bool has_sign_out_reason(std::string_view url);
// The first non-empty path segment is "login", "switch" or "authorize".
bool requests_sign_in(std::string_view url);

// How much of a URL the external-link prompt shows, in characters.
inline constexpr std::size_t kPromptUrlChars = 300;
// "This link goes to {host}, outside Kavrin.\n\n{url, cut to 300 characters and "…"}".
std::string external_link_prompt_text(std::string_view url);

// Hands the URL to the system opener; failures are logged. Any thread.
void open_in_browser(shell::StateRegistry& states, const std::string& url);

}  // namespace ovra::main_window
