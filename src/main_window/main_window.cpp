#include "main_window/main_window.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "core/app_info.hpp"
#include "core/origin.hpp"
#include "core/service_origin.hpp"
#include "core/update_state.hpp"
#include "runtime/task.hpp"
#include "schedules/coordinator.hpp"
#include "skills/skill_cache.hpp"
#include "shell/window_host.hpp"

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

}  // namespace

bool LoginPage::remember_first(const std::string& url) {
    std::lock_guard lock(m_mutex);
    if (m_url) return false;
    m_url = url;
    return true;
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

bool decide_main_navigation(shell::StateRegistry& states, const std::string& url) {
    if (update_required(states)) return false;
    const bool e2e = core::e2e_testing_enabled();
    const bool local = is_local_page_url(url);
    if (e2e && !local) return true;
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
        spawn_load(states, service, "could not load the web app, staying on sign-in: ");
        return true;
    }
    std::string service(core::ovra_url());
    if (auto error = core::url_parse_error(service)) {
        webview_log()->error("OVRA_URL is not a URL, refusing {}", core::url_for_log(url));
        return refuse(url);
    }
    auto target = core::origin_of(url);
    if (target && target == core::origin_of(service)) {
        std::string path = core::url_path(url);
        if (path.substr(0, 6) != "/guest") return true;
        // The web app's guest page: the session has ended.
        webview_log()->info("session ended at {}, returning to sign-in", path);
        // end_account_session_seam: the active account is cleared here once it exists.
        auto login = states.try_get<LoginPage>();
        auto first = login ? login->get() : std::nullopt;
        if (!first)
            webview_log()->warn("sign-in page URL unknown, cannot return to it");
        else
            spawn_load(states, *first, "could not return to sign-in: ");
        return false;
    }
    // The API service page, the account service's pages and external links (browser or
    // prompt) are decided here once those services exist (external_links_seam); until then
    // every other target is refused.
    return refuse(url);
}

}  // namespace ovra::main_window
