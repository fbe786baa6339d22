/*
 * Connects the generic update flow to the running application. AppUpdateHost answers the flow's
 * requests through the shell: the manifest check, a signed install into this executable's layout,
 * restarting into it, dialogs and window control. AppUpdater exposes the interactive check as
 * shell::Updater, so menu code reaches it through the state registry. install_updater builds both
 * around one shared UpdateContext, registers them and then starts the background check.
 */
#include "updater/app_updater.hpp"

#include "common/log.hpp"
#include "core/app_info.hpp"
#include "core/process_entry.hpp"
#include "core/update_state.hpp"
#include "main_window/main_window.hpp"
#include "reset/reset.hpp"
#include "shell/application.hpp"
#include "shell/services.hpp"

namespace ovra::updater {

namespace {

// The windows that show a web view and so must not be reached past the gate.
constexpr std::string_view kWebWindows[] = {"ovra-window", "search"};

class AppUpdateHost final : public UpdateHost {
public:
    AppUpdateHost(shell::Application& app, std::shared_ptr<dialog::BrandedDialogs> dialogs, AppUpdaterSettings settings)
        : m_app(app), m_dialogs(std::move(dialogs)), m_settings(std::move(settings)) {}

    std::string running_version() const override { return m_settings.running_version; }

    runtime::Task<Result<std::optional<UpdateOffer>>> check() override {
        // The feed is built on every call from the settings, passing the built-in URL through
        // manifest_address, so nothing carries over between checks.
        FeedSettings feed{manifest_address(m_settings.built_in_manifest_url), m_settings.pubkey,
                          m_settings.running_version};
        return check_for_update(std::move(feed));
    }

    runtime::Task<std::expected<void, InstallError>> install(Release release,
                                                             std::chrono::milliseconds limit) override {
        return install_blocking(m_settings.pubkey, std::move(release), limit);
    }

    Result<void> restart() override {
        auto layout = own_layout();
        // Without a known executable or layout nothing is started and an error comes back.
        if (!layout) return fail("the installed version could not be found");
        log::get("ovra_lib::updater")->info("restarting into the installed update");
        return reset::restart_process(layout->executable().string());
    }

    std::shared_ptr<dialog::BrandedDialogs> dialogs() override { return m_dialogs; }

    void show_update_failed(const std::string& text) override {
        shell::MessageDialog failed;
        failed.title = "Update failed";
        failed.message = text;
        failed.kind = shell::DialogKind::error;
        // The empty callback ignores the answer; the dialog only informs.
        m_app.dialogs().show(failed, [](int) {});
    }

    Result<void> show_main_window() override { return main_window::show_main_window(m_app.states()); }

    void hide_web_windows() override {
        // Only windows that exist are hidden, and a failed hide is ignored so the other window is
        // still tried.
        for (auto label : kWebWindows)
            if (m_app.windows().has_window(label)) (void)m_app.windows().hide(label);
    }

    void quit(int status) override { m_app.quit(status); }

private:
    static std::optional<InstallLayout> own_layout() {
        // Empty when the own executable cannot be found; otherwise whatever layout_of makes of it.
        auto executable = core::OwnExecutable::get();
        if (!executable) return std::nullopt;
        return layout_of(*executable);
    }

    // The version folder this process runs from, which an update must not remove.
    static std::string running_version_folder() {
        auto executable = core::OwnExecutable::get();
        if (!executable) return {};
        std::error_code ec;
        // Links are resolved first so the parent folder's name is that of the real folder; if
        // resolving fails, ec is set, an empty path comes back and the name is empty.
        return std::filesystem::weakly_canonical(*executable, ec).parent_path().filename().string();
    }

    static runtime::Task<std::expected<void, InstallError>> install_blocking(std::string pubkey, Release release,
                                                                             std::chrono::milliseconds limit) {
        // The layout must prove replaceable before the key is parsed, and both before
        // install_release starts, so an unknown or unreplaceable install fails as not_replaceable
        // without downloading.
        auto layout = own_layout();
        if (auto replaceable = check_replaceable(layout); !replaceable)
            co_return std::unexpected(InstallError{InstallFailure::not_replaceable, replaceable.error().message});
        auto key = parse_minisign_public_key(pubkey);
        if (!key) co_return std::unexpected(InstallError{InstallFailure::failed, key.error().message});
        InstallOptions options;
        options.download_limit = limit;
        options.running_version = running_version_folder();
        // Named first: g++ 12 destroys a temporary with a destructor inside co_await twice.
        auto install = install_release(*layout, std::move(release), *key, options);
        auto result = co_await std::move(install);
        co_return result;
    }

    shell::Application& m_app;
    std::shared_ptr<dialog::BrandedDialogs> m_dialogs;
    AppUpdaterSettings m_settings;
};

class AppUpdater final : public shell::Updater {
public:
    explicit AppUpdater(UpdateContext context) : m_context(std::move(context)) {}
    // Spawns the interactive check and returns at once; each call starts a check of its own.
    void check_for_updates() override { runtime::spawn(start_interactive_update_check(m_context)); }
    const UpdateContext& context() const { return m_context; }

private:
    UpdateContext m_context;
};

}  // namespace

void install_updater(shell::Application& app, std::shared_ptr<dialog::BrandedDialogs> dialogs,
                     AppUpdaterSettings settings) {
    auto& states = app.states();
    auto state = states.try_get<core::UpdateState>();
    if (!state) {
        // An UpdateState already registered is shared; otherwise one is made and registered so the
        // host and later lookups see the same one.
        state = std::make_shared<core::UpdateState>();
        states.manage(state);
    }
    // Timings are copied out first because settings is moved into the host in the next statement.
    UpdateTimings timings = settings.timings;
    UpdateContext context{std::make_shared<AppUpdateHost>(app, std::move(dialogs), std::move(settings)), state,
                          timings};
    // Registered under shell::Updater so that try_get<shell::Updater>, as in the tray's update
    // action and check_for_updates below, finds it.
    states.manage<shell::Updater>(std::make_shared<AppUpdater>(context));
    // Begins only after both registrations, so the menus can already reach the updater while this
    // check runs.
    start_background_update_check(context, core::e2e_testing_enabled());
}

void check_for_updates(shell::StateRegistry& states) {
    // Without a registered updater this does nothing.
    if (auto updater = states.try_get<shell::Updater>()) updater->check_for_updates();
}

}  // namespace ovra::updater
