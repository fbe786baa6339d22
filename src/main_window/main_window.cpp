#include "main_window/main_window.hpp"

#include "account/active_account.hpp"
#include "browser_login/browser_login.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "core/app_info.hpp"
#include "core/origin.hpp"
#include "core/service_origin.hpp"
#include "core/service_urls.hpp"
#include "core/update_state.hpp"
#include "runtime/task.hpp"
#include "schedules/coordinator.hpp"
#include "skills/skill_cache.hpp"
#include "shell/dialogs.hpp"
#include "shell/external_opener.hpp"
#include "shell/window_host.hpp"

#include <atomic>
#include <utility>

namespace ovra::main_window {

namespace {

auto webview_log() {
    return log::get("ovra_lib::webview");
}

bool update_required(shell::StateRegistry& states) {
    auto update = states.try_get<core::UpdateState>();
    return update && update->update_required.load(std::memory_order_relaxed);
}

// Moves the main web view; runs on the main thread after the navigation decision that asked
// for it has returned. Holds the windows weakly: a window host that is gone means no window.
runtime::Task<void> load_in_main_view(std::weak_ptr<shell::WindowHost> host, std::string url,
                                      std::string error_prefix) {
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto load = [host, url, error_prefix] {
        auto windows = host.lock();
        if (!windows || !windows->has_webview(kLabel)) return;
        if (auto navigated = windows->navigate(kLabel, url); !navigated)
            webview_log()->error("{}{}", error_prefix, navigated.error().message);
    };
    auto on_main = runtime::on_main(std::move(load));
    co_await std::move(on_main);
}

void spawn_load(shell::StateRegistry& states, std::string url, std::string error_prefix) {
    auto windows = states.try_get<shell::WindowHost>();
    if (!windows) return;
    runtime::spawn(load_in_main_view(windows, std::move(url), std::move(error_prefix)));
}

bool refuse(std::string_view url) {
    webview_log()->info("refused {}", core::url_for_log(url));
    return false;
}

// Set while an external-link prompt is up: one prompt at a time, and every other outside link
// is refused meanwhile.
std::atomic<bool> g_link_prompt_open{false};

// The web app signed out: the account goes, and the window returns to the sign-in page.
bool end_session(shell::StateRegistry& states, std::string_view path) {
    webview_log()->info("session ended at {}, returning to sign-in", path);
    account::end_account_session(&states);
    auto login = states.try_get<LoginPage>();
    auto first = login ? login->get() : std::nullopt;
    if (!first)
        webview_log()->warn("sign-in page URL unknown, cannot return to it");
    else
        spawn_load(states, *first, "could not return to sign-in: ");
    return false;
}

// Until the branded panel exists, the dialog service's confirmation asks. The prompt runs on
// the main thread after the navigation decision has returned.
void prompt_external_link(shell::StateRegistry& states, std::string text, std::string url) {
    auto dialogs = states.try_get<shell::DialogService>();
    if (!dialogs) {
        log::get("ovra_lib::dialog::branded")->error("Could not show Ovra dialog: {}", "no dialog service");
        g_link_prompt_open = false;
        return;
    }
    shell::MessageDialog dialog;
    dialog.title = "Open link in your browser?";
    dialog.message = std::move(text);
    dialog.buttons = {"Open", "Cancel"};
    shell::StateRegistry* registry = &states;
    runtime::post_main([dialogs, dialog = std::move(dialog), url = std::move(url), registry] {
        dialogs->show(dialog, [url, registry](int answer) {
            g_link_prompt_open = false;
            if (answer == 0)
                open_in_browser(*registry, url);
            else
                webview_log()->info("did not open {}", core::url_for_log(url));
        });
    });
}

}  // namespace

bool LoginPage::remember_first(const std::string& url) {
    std::lock_guard lock(m_mutex);
    if (m_url) return false;
    m_url = url;
    return true;
}

void LoginPage::hold_web_app(std::string url) {
    std::lock_guard lock(m_mutex);
    m_held_web_app = std::move(url);
}

std::optional<std::string> LoginPage::take_held_web_app() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_held_web_app, std::nullopt);
}

void on_main_load_finished(shell::StateRegistry& states, const std::string& url) {
    auto login = states.try_get<LoginPage>();
    if (!login || login->get() != url) return;
    if (auto service = login->take_held_web_app())
        spawn_load(states, std::move(*service), "could not load the web app, staying on sign-in: ");
}

std::optional<std::string> LoginPage::get() const {
    std::lock_guard lock(m_mutex);
    return m_url;
}

Result<void> show_main_window(shell::StateRegistry& states) {
    if (update_required(states)) return {};
    auto windows = states.try_get<shell::WindowHost>();
    if (!windows || !windows->has_window(kLabel)) return {};
    // Linux has no Dock icon to bring back; showing the window is the whole of it.
    if (auto r = windows->show(kLabel); !r) return r;
    if (auto r = windows->unminimize(kLabel); !r) return r;
    return windows->focus(kLabel);
}

void on_second_launch(shell::StateRegistry& states, const std::vector<std::string>&, const std::string&) {
    if (auto shown = show_main_window(states); !shown)
        log::get("ovra_lib::app")->warn("failed to show main window on second launch: {}", shown.error().message);
}

void on_exit(shell::StateRegistry& states) {
    // Neither is waited for: the process is about to end.
    if (auto cache = states.try_get<skills::SkillCache>()) skills::clear_skill_runtime_cache(*cache, std::nullopt);
    if (auto coordinator = states.try_get<schedules::ScheduleCoordinator>()) coordinator->stop();
}

void on_main_load_failed(shell::StateRegistry& states, const std::string& url, bool blank) {
    // A page already showing stays; a failed local page would fail again.
    if (!blank || is_local_page_url(url)) return;
    auto login = states.try_get<LoginPage>();
    auto first = login ? login->get() : std::nullopt;
    auto windows = states.try_get<shell::WindowHost>();
    if (!first || !windows || !windows->has_webview(kLabel)) return;
    webview_log()->info("{} did not load, showing the sign-in page", core::url_for_log(url));
    if (auto navigated = windows->navigate(kLabel, *first); !navigated)
        webview_log()->error("could not return to sign-in: {}", navigated.error().message);
}

bool is_local_page_url(std::string_view url) {
    // The shell serves its asset table under one form only, the "ovra" scheme; an http page on
    // a host named localhost is somebody else's page.
    auto parsed = url::Url::parse(url);
    return parsed && parsed->scheme() == "ovra";
}

bool has_sign_out_reason(std::string_view url) {
    auto parsed = url::Url::parse(url);
    if (!parsed || !parsed->query()) return false;
    for (const auto& [key, value] : url::form_pairs(*parsed->query()))
        if (key == "reason" && (value == "signout" || value == "session-expired")) return true;
    return false;
}

bool requests_sign_in(std::string_view url) {
    auto parsed = url::Url::parse(url);
    if (!parsed || parsed->has_opaque_path()) return false;
    std::string path = parsed->path();
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty()) continue;
        return segment == "login" || segment == "switch" || segment == "authorize";
    }
    return false;
}

std::string external_link_prompt_text(std::string_view url) {
    auto parsed = url::Url::parse(url);
    std::string host = parsed ? parsed->host().value_or("") : "";
    // Characters, not bytes: a cut never splits one.
    std::size_t end = 0, chars = 0;
    while (end < url.size() && chars < kPromptUrlChars) {
        ++end;
        while (end < url.size() && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) ++end;
        ++chars;
    }
    std::string shown(url.substr(0, end));
    if (end < url.size()) shown += "\u2026";
    return "This link goes to " + host + ", outside Kavrin.\n\n" + shown;
}

void open_in_browser(shell::StateRegistry& states, const std::string& url) {
    std::string shown = core::url_for_log(url);
    webview_log()->info("opening {} in the browser", shown);
    auto opener = states.try_get<shell::ExternalOpener>();
    if (!opener) {
        webview_log()->error("could not open {} in the browser: {}", shown, "no system opener");
        return;
    }
    opener->open(url, [shown](Result<void> opened) {
        if (!opened) webview_log()->error("could not open {} in the browser: {}", shown, opened.error().message);
    });
}

bool allows_quietly(shell::StateRegistry& states, const std::string& url) {
    if (update_required(states) || is_local_page_url(url)) return false;
    if (core::e2e_testing_enabled()) return true;
    auto target = core::origin_of(url);
    if (!target) return false;
    std::string path = core::url_path(url);
    if (target == core::origin_of(core::ovra_url())) return path.substr(0, 6) != "/guest";
    auto api = core::service_url("ovra-api");
    return api && target == core::origin_of(api->to_string()) && path == "/ovra/v1/artifact-shell";
}

bool decide_main_navigation(shell::StateRegistry& states, const std::string& url) {
    // 1. Nothing loads while an update is required.
    if (update_required(states)) return false;
    const bool e2e = core::e2e_testing_enabled();
    const bool local = is_local_page_url(url);
    // 2. End-to-end test mode goes anywhere.
    if (e2e && !local) return true;
    // 3. Local pages; the first is the sign-in page, and the web app loads behind it.
    if (local) {
        auto login = states.try_get<LoginPage>();
        if (!login || !login->remember_first(url)) return true;
        webview_log()->info("sign-in page is at {}", url);
        if (e2e) return true;
        std::string service(core::ovra_url());
        if (auto error = core::url_parse_error(service)) {
            webview_log()->error("OVRA_URL is not a URL, staying on sign-in: {}", *error);
            return true;
        }
        login->hold_web_app(std::move(service));
        return true;
    }
    // 4.
    std::string service(core::ovra_url());
    if (core::url_parse_error(service)) {
        webview_log()->error("OVRA_URL is not a URL, refusing {}", core::url_for_log(url));
        return refuse(url);
    }
    auto target = core::origin_of(url);
    // 5. The web app; its guest pages mean the session has ended.
    if (target && target == core::origin_of(service)) {
        std::string path = core::url_path(url);
        if (path.substr(0, 6) == "/guest") return end_session(states, path);
        return true;
    }
    // 6. The API service shows one page in the window.
    if (auto api = core::service_url("ovra-api"); api && target && target == core::origin_of(api->to_string())) {
        if (core::url_path(url) == "/ovra/v1/artifact-shell") return true;
        return refuse(url);
    }
    // 7. The account service: sign-out ends the session, sign-in pages go to the browser.
    bool account_page = false;
    if (auto account = core::account_url(); account && target && target == core::origin_of(*account)) {
        if (has_sign_out_reason(url)) return end_session(states, core::url_path(url));
        if (requests_sign_in(url)) {
            webview_log()->info("{} requests another account, signing in", core::url_path(url));
            browser_login::spawn_browser_login(states);
            return false;
        }
        account_page = true;
    }
    // 8. Only web links leave the app.
    if (!account_page) {
        auto parsed = url::Url::parse(url);
        if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return refuse(url);
    }
    // 9. External links: the maker's own sites open at once, anything else after a prompt.
    auto parsed = url::Url::parse(url);
    if (auto host = parsed ? parsed->host() : std::nullopt; host && !host->empty()) {
        auto under = [&host](std::string_view domain) {
            return *host == domain || (host->size() > domain.size() && host->ends_with(domain) &&
                                       (*host)[host->size() - domain.size() - 1] == '.');
        };
        std::optional<std::string> base;
        if (auto service_host = core::origin_of(service); service_host && service_host->host.starts_with("ovra."))
            base = service_host->host.substr(5);
        if (under(core::maker_domain()) || (base && under(*base))) {
            open_in_browser(states, url);
            return false;
        }
    }
    if (g_link_prompt_open.exchange(true)) {
        webview_log()->info("refused {} while a link prompt is open", core::url_for_log(url));
        return refuse(url);
    }
    prompt_external_link(states, external_link_prompt_text(url), url);
    return refuse(url);
}

}  // namespace ovra::main_window
