/*
 * Builds every application state in a fixed order, then the main window, as the shell's setup
 * step. setup_app walks the numbered steps, and each helper above it registers one group of states
 * in the shared StateRegistry. Later steps look up states that earlier ones registered. Hook
 * assignments guarded by try_get quietly do nothing when their state is missing, so reordering can
 * drop wiring without any error. The keyring answer, which may have been started earlier on the
 * runtime, is recorded before the first connector build, and that build blocks the main thread.
 * Errors from the capability, the window or the tray end start-up, while many other failures are
 * only logged.
 */
#include "app/startup/setup.hpp"

#include "account/account_port.hpp"
#include "account/active_account.hpp"
#include "app/quick_ask.hpp"
#include "app/web_theme.hpp"
#include "browser_login/browser_login.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/init_scripts.hpp"
#include "config/permissions.hpp"
#include "core/app_info.hpp"
#include "core/paths.hpp"
#include "core/service_origin.hpp"
#include "core/update_state.hpp"
#include "downloads/downloads.hpp"
#include "feature_flags/desktop_feature_flags.hpp"
#include "main_window/main_window.hpp"
#include "microphone/media_capture.hpp"
#include "pdf_export/pdf_export.hpp"
#include "quick_ask/window.hpp"
#include "reset/reset.hpp"
#include "runtime/task.hpp"
#include "schedules/coordinator.hpp"
#include "settings/commands.hpp"
#include "settings/launch_at_login.hpp"
#include "settings/settings_files.hpp"
#include "settings/window.hpp"
#include "shell/deep_link.hpp"
#include "shell/external_opener.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/services.hpp"
#include "skills/skill_cache.hpp"
#include "subframe_navigation/subframe_navigation.hpp"
#include "tools/child_process/helper.hpp"
#include "tools/commands/folder_picker.hpp"
#include "tools/connectors/bash/bash_connector.hpp"
#include "tools/connectors/filesystem/filesystem_connector.hpp"
#include "tools/connectors/kavrin_mail/kavrin_mail_connector.hpp"
#include "tools/connectors/luminance/luminance_connector.hpp"
#include "tools/connectors/mcp/client/experimental_host.hpp"
#include "tools/connectors/mcp/client/mcp_connector.hpp"
#include "tools/connectors/mcp/mcp_connector_builder.hpp"
#include "tools/keychain/keychain_secret_store.hpp"
#include "tools/oauth/callback.hpp"
#include "tools/path_guard/path_guard.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/rebuild/tool_host.hpp"
#include "tools/registry/tool_registry.hpp"
#include "tray/tray.hpp"
#include "unhandled_keys/unhandled_keys.hpp"
#include "updater/app_updater.hpp"

namespace ovra::app {

namespace {

// The logger is looked up by name on every call rather than kept.
auto app_log() {
    return log::get("ovra_lib::app");
}

#ifdef NDEBUG
// Only the start-up log line reads this: builds with NDEBUG report release, all others report
// debug.
constexpr std::string_view kProfile = "release";
#else
constexpr std::string_view kProfile = "debug";
#endif

// --- desktop integrations: downloads, quick ask, tray and menu ----------------------------

void register_downloads(shell::StateRegistry& states) {
    states.manage(std::make_shared<downloads::Downloads>());
}

// The main web view's downloads go to our own unique names and tell the page how they ended.
void handle_main_downloads(shell::StateRegistry& states, shell::WebViewOptions& webview) {
    webview.download_destination = downloads::choose_destination;
    // The callback holds the registry by reference, so the registry must outlive the web view.
    // Every event is reported under the main window's label.
    webview.on_download = [&states](const shell::DownloadEvent& event) {
        downloads::on_download_event(states, std::string(main_window::kLabel), event);
    };
}

void show_quick_ask_on_shortcut(shell::StateRegistry& states) {
    // A failure to show the window is only logged, and the shortcut press has no other effect.
    if (auto shown = quick_ask::show_quick_ask(states); !shown)
        app_log()->error("could not show search window: {}", shown.error().message);
}

// --- steps wired to their modules -----------------------------------------------------------

void register_pdf_export(shell::StateRegistry& states) {
    auto services = std::make_shared<pdf_export::PdfExportServices>();
    // The GTK side fills in the services and uses the main window's title.
    shell::gtk::fill_pdf_export_services(*services, std::string(main_window::kTitle));
    // A saved PDF is announced through the downloads module for the web view that asked for it,
    // and the registry is held by reference.
    services->on_saved = [&states](const std::string& webview_label, const std::filesystem::path& path) {
        downloads::announce_saved_file(states, webview_label, path);
    };
    states.manage(services);
}

void start_updater(shell::Application& app, const config::AppContext& context) {
    auto updater_settings = context.config.updater();
    updater::AppUpdaterSettings settings;
    // Only the first configured endpoint is used; with no endpoints the manifest URL stays empty.
    settings.built_in_manifest_url =
        updater_settings.endpoints.empty() ? std::string() : updater_settings.endpoints.front();
    settings.pubkey = updater_settings.pubkey;
    settings.running_version = context.config.version;
    auto branded = shell::gtk::make_branded_dialogs(context.default_icon, std::string(main_window::kTitle));
    // The dialogs are registered as a state before the value is moved into the updater. Swapping
    // these two lines would register a moved-from value.
    app.states().manage<dialog::BrandedDialogs>(branded);
    updater::install_updater(app, std::move(branded), std::move(settings));
}

// Nothing of an earlier run's skill cache is trusted: the folder is wiped before the cache
// exists, and every later change of account switches it.
void prepare_skill_runtime(shell::StateRegistry& states) {
    std::optional<std::string> account;
    // The account comes from ActiveAccount, so register_account_states and the end-to-end account
    // activation must run first. Without that state the cache is created for no account.
    if (auto active = states.try_get<account::ActiveAccount>()) account = active->active_account_id();
    auto cache = skills::SkillCache::create(core::data_dir() / "skill-runtime", std::move(account));
    states.manage(cache);
    // The hook is wired only when AccountHooks is already registered; otherwise account switches
    // leave the cache alone.
    if (auto hooks = states.try_get<account::AccountHooks>())
        hooks->clear_skill_runtime_cache = [cache](std::optional<account::AccountId> next) {
            skills::clear_skill_runtime_cache(*cache, next);
        };
}

void register_account_states(shell::StateRegistry& states) {
    states.manage(std::make_shared<account::ActiveAccount>());
    // The hooks start with only the handoff discard. prepare_skill_runtime and
    // register_tool_registry fill in the others later, and only if this object is registered by
    // then.
    auto hooks = std::make_shared<account::AccountHooks>();
    hooks->discard_pending_handoff = [&states] { browser_login::discard_pending_handoff(states); };
    states.manage(hooks);
    states.manage(std::make_shared<feature_flags::DesktopFeatureFlags>());
}

// The filesystem and shell connectors of an account, from its stored settings. Blocking.
std::vector<std::shared_ptr<tools::Connector>> local_connectors_for(const std::string& account_id) {
    // Settings that fail to load are replaced by defaults, so both connectors are still built,
    // with default roots and flags.
    settings::AccountSettings stored;
    if (auto loaded = settings::load_account_settings(account_id))
        stored = std::move(*loaded);
    else
        log::get("ovra_lib::settings")
            ->warn("could not load account settings, using defaults: {}", loaded.error().message);
    // Both connectors get the same allowed roots. Writing depends on the write flag, and the shell
    // connector depends on its own enable flag.
    std::vector<std::filesystem::path> roots(stored.filesystem_allowed_roots.begin(),
                                             stored.filesystem_allowed_roots.end());
    std::vector<std::shared_ptr<tools::Connector>> out;
    out.push_back(tools::connectors::filesystem::make_filesystem_connector(
        tools::path_guard::make_filesystem_access(roots, stored.filesystem_write_enabled)));
    out.push_back(tools::connectors::bash::make_bash_connector(
        tools::connectors::bash::make_shell_access(roots, stored.bash_enabled)));
    return out;
}

runtime::Task<std::vector<std::shared_ptr<tools::Connector>>> mcp_connectors_for(shell::StateRegistry* states,
                                                                                 std::string account) {
    // A missing flags state and an unset flag both keep experimental connectors off.
    bool experimental = false;
    if (auto flags = states->try_get<feature_flags::DesktopFeatureFlags>())
        experimental = flags->experimental_connectors_enabled().value_or(false);
    // Each call creates a fresh keychain store for the account whose connectors are being built.
    auto secrets = tools::keychain::KeychainSecretStore::create(account);
    // Legacy endpoints move before anything is built, so the connectors already use the new one.
    auto building =
        tools::connectors::mcp::build_account_mcp_connectors(std::move(account), std::move(secrets), experimental);
    co_return co_await std::move(building);
}

runtime::Task<void> rebuild_for(std::shared_ptr<tools::RebuildContext> context, std::optional<std::string> account) {
    // Adapts rebuild_connectors to the Task<void> that the account hook returns; the shared
    // context stays alive for the whole rebuild.
    co_await tools::rebuild_connectors(std::move(context), std::move(account));
}

// The registry, its host and gate, and everything the tool commands look up by type.
std::shared_ptr<tools::RebuildContext> register_tool_registry(shell::StateRegistry& states) {
    auto registry = std::make_shared<tools::ToolRegistry>();
    auto events = states.try_get<shell::EventSink>();
    auto accounts = std::make_shared<account::ActiveAccountPort>(&states);
    // One host serves as both approval gate and registry host, and it shares the account port with
    // the rebuild context.
    auto host = std::make_shared<tools::AppToolHost>(events, accounts);
    // The gate and host are in place before anything can reach the registry.
    (void)registry->install_approval_gate(host);
    (void)registry->install_registry_host(host);

    auto context = std::make_shared<tools::RebuildContext>();
    context->registry = registry;
    context->events = events;
    context->accounts = accounts;
    context->host = host;
    context->sources.local_connectors = local_connectors_for;
    context->sources.mail_connector = tools::connectors::kavrin_mail::build_kavrin_mail_connector;
    // The sources capture the registry as a raw pointer, so they rely on it outliving the rebuild
    // context that is stored in it.
    shell::StateRegistry* registry_states = &states;
    context->sources.secure_storage_available = [registry_states]() -> std::optional<bool> {
        // Until record_secure_storage registers the status, this answers nullopt. That is the
        // answer any caller gets between register_tool_registry and that call in setup_app.
        auto status = registry_states->try_get<tools::keychain::SecureStorageStatus>();
        if (!status) return std::nullopt;
        return status->available;
    };
    context->sources.luminance_connector = tools::connectors::luminance::make_luminance_connector;
    context->sources.discard_quick_ask = [registry_states] {
        // Does nothing when no QuickAskState is registered.
        if (auto quick_ask = registry_states->try_get<QuickAskState>()) quick_ask->clear();
    };

    context->sources.mcp_connectors = [registry_states](std::string account) {
        return mcp_connectors_for(registry_states, std::move(account));
    };
    // The feature-flag command builds or removes the experimental MCP presets through this.
    states.manage<feature_flags::ExperimentalConnectorHost>(
        std::make_shared<tools::connectors::mcp::client::McpExperimentalHost>(
            registry, events,
            [](const std::string& account) { return tools::keychain::KeychainSecretStore::create(account); }));

    states.manage(registry);
    states.manage<tools::AccountPort>(accounts);
    // The context is registered only after every source is filled in, so nothing that looks it up
    // finds it half-built.
    states.manage(context);
    states.manage<tools::commands::FolderPicker>(tools::commands::make_native_folder_picker());
    if (auto hooks = states.try_get<account::AccountHooks>()) {
        // Account switches can rebuild connectors only if AccountHooks was registered before this
        // function ran.
        hooks->rebuild_connectors = [context](std::optional<account::AccountId> account) {
            return rebuild_for(context, std::move(account));
        };
    }
    return context;
}

// The shared promise keeps the answer slot alive for the coroutine after
// start_secure_storage_probe has returned.
runtime::Task<void> probe_into(std::shared_ptr<std::promise<bool>> answer) {
    bool available = false;
    try {
        available = co_await tools::keychain::probe_secure_storage();
    } catch (...) {
        // A probe that failed in any way is an unavailable keyring, never a start-up that waits.
    }
    // Reached on every path, exceptions included, so the shared future always becomes ready once
    // the probe ends.
    answer->set_value(available);
}

void record_secure_storage(shell::StateRegistry& states, std::shared_future<bool> started) {
    bool available = false;
    // A default-constructed future means no earlier probe and is invalid. In that case the probe
    // runs here and blocks the main thread until it answers.
    if (started.valid()) {
        // Blocks until the spawned probe has answered.
        available = started.get();
    } else {
        auto probe = tools::keychain::probe_secure_storage();
        available = runtime::block_on(std::move(probe));
    }
    if (!available) app_log()->warn("secure storage is unavailable; connectors that need secrets stay disconnected");
    // Registered even when the keyring is unavailable, so the connector sources read false rather
    // than nullopt.
    states.manage(
        std::make_shared<tools::keychain::SecureStorageStatus>(tools::keychain::SecureStorageStatus{available}));
}

// A run killed while it saved a store leaves the save's temporary file beside the store, and
// nothing would ever remove it. Only the primary instance runs the setup step (a second start
// hands over before it), so no writer of this process or another is at work here yet.
void remove_stale_write_temps() {
    const std::filesystem::path config = core::config_dir();
    // Temporary files are removed from the config folder itself and from each direct subfolder of
    // accounts; deeper folders are not visited.
    std::size_t removed = files::remove_stale_write_temps(config);
    std::error_code ec;
    // An error while opening or advancing the iterator ends the loop quietly, so a missing
    // accounts folder removes nothing.
    for (std::filesystem::directory_iterator it(config / "accounts", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // is_directory follows links, so symlinked folders are excluded separately and the sweep
        // never leaves the config folder. A folder whose kind cannot be read counts as not a
        // directory and is skipped.
        if (it->is_directory(kind) && !it->is_symlink(kind)) removed += files::remove_stale_write_temps(it->path());
    }
    // Example: two temporary files at the top level and one in an account folder log a count of 3.
    if (removed > 0) app_log()->info("removed {} temporary files of interrupted saves", removed);
}

settings::DeviceSettings load_device_settings() {
    auto loaded = settings::load_device_settings();
    if (loaded) return *loaded;
    // On failure, launch at login and the quick-ask shortcut follow the default settings.
    app_log()->warn("could not load settings, using defaults: {}", loaded.error().message);
    return {};
}

}  // namespace

std::shared_future<bool> start_secure_storage_probe() {
    auto answer = std::make_shared<std::promise<bool>>();
    // The future is shared so that every holder of a copy can call get. The probe runs on the
    // runtime, not on the caller's thread.
    std::shared_future<bool> result = answer->get_future().share();
    runtime::spawn(probe_into(std::move(answer)));
    return result;
}

Result<void> setup_app(shell::Application& app, std::shared_ptr<config::AppContext> context,
                       std::shared_future<bool> secure_storage) {
    shell::StateRegistry& states = app.states();

    // 1. Update and download states.
    states.manage(std::make_shared<core::UpdateState>());
    register_downloads(states);
    register_pdf_export(states);

    // 2.
    app_log()->info("Ovra {} starting on {} {} ({})", context->config.version, core::kOsName, core::kArch, kProfile);

    // 3. Helper bundle copy.
    tools::child_process::install_helper_at_startup();

    // 4. A pending reset that fails leaves the app with its first two states and a dialog.
    if (reset::apply_pending_reset(app.dialogs()) == reset::AfterReset::stop) return {};
    // Reached only when a pending reset did not ask to stop. The reset services keep a pointer to
    // the app's dialogs, so they rely on the app outliving them.
    states.manage(std::make_shared<reset::ResetServices>(reset::ResetServices{&app.dialogs()}));
    // Runs after any pending reset and before the device and account settings are loaded further
    // down.
    remove_stale_write_temps();

    // 5-7.
    states.manage(std::make_shared<browser_login::PendingHandoff>());
    states.manage(std::make_shared<browser_login::BrowserLoginServices>(
        browser_login::BrowserLoginServices{browser_login::reserve_with_curl}));
    // This GIO opener is handed to the OAuth flow as its browser opener a few steps below.
    states.manage<shell::ExternalOpener>(shell::make_gio_opener());
    states.manage(std::make_shared<main_window::LoginPage>());
    settings::install_settings_window(states);
    states.manage(std::make_shared<WebThemeState>());
    states.manage(std::make_shared<QuickAskState>());
    // Must come before the end-to-end activation, the skill runtime and the tool registry, which
    // read ActiveAccount or fill in AccountHooks.
    register_account_states(states);

    // 8.
    if (core::e2e_testing_enabled()) account::activate_e2e_account(states);

    // 9-10.
    prepare_skill_runtime(states);
    schedules::start_scheduler(states);

    // 11. Deep links of the app's scheme.
    if (auto links = states.try_get<shell::DeepLinkService>())
        links->on_url([&states](const std::string& url) { browser_login::browser_login_callback(states, {url}); });
    // URLs that browser login passes to its OAuth sink are forwarded to send_oauth_callback.
    browser_login::set_oauth_callback_sink([](const std::string& url) { tools::oauth::send_oauth_callback(url); });
    if (auto opener = states.try_get<shell::ExternalOpener>())
        tools::oauth::set_browser_opener(tools::oauth::browser_opener_from(opener));

    // 12-15.
    auto tool_context = register_tool_registry(states);
    tools::pending_deletes::record_config_dir(core::config_dir());
    // Must come before the first rebuild so that secure_storage_available answers true or false
    // instead of nullopt. It blocks until the probe has answered.
    record_secure_storage(states, std::move(secure_storage));
    {
        std::optional<std::string> account;
        if (auto active = states.try_get<account::ActiveAccount>()) account = active->active_account_id();
        // The first connector build runs to completion on the main thread before the window
        // exists; with no active account it receives nullopt.
        auto rebuild = tools::rebuild_connectors(tool_context, std::move(account));
        runtime::block_on(std::move(rebuild));
    }

    // 16. Device settings and launch at login.
    settings::DeviceSettings settings = load_device_settings();
    // Launch at login is registered whatever the outcome, and a failure to enable or disable it
    // per the device setting is only logged.
    auto launch = std::make_shared<settings::LaunchAtLogin>();
    states.manage(launch);
    if (auto applied = settings.launch_at_startup ? launch->enable() : launch->disable(); !applied)
        app_log()->warn("could not apply launch at login: {}", applied.error().message);

    // 17-18. The hosted web app's capability.
    OVRA_TRY(config::Capability web_app, web_app_capability(core::ovra_url()));
    // Start-up ends here if the context has no authority, with every state above already
    // registered.
    if (!context->authority) return fail("invalid capability");
    // The capability is handed to the authority as compact JSON, and a rejection ends start-up.
    if (auto added = context->authority->add_capability_json(json::to_compact(config::capability_to_json(web_app)));
        !added)
        return std::unexpected(added.error());

    // 19. The main window.
    std::string first_page = std::string(main_window::kSignInPage);
    const bool e2e = core::e2e_testing_enabled();
    if (e2e) {
        log::get("ovra_lib::webview")
            ->info("OVRA_E2E_TESTING set: loading {} instead of {}", main_window::kE2eStubPage, core::ovra_url());
        first_page = std::string(main_window::kE2eStubPage);
    }
    shell::WindowOptions window;
    window.label = std::string(main_window::kLabel);
    window.title = std::string(main_window::kTitle);
    window.width = main_window::kWidth;
    window.height = main_window::kHeight;
    // The window starts hidden in the product; only end-to-end test mode shows it at once.
    window.visible = e2e;
    window.webview.label = std::string(main_window::kLabel);
    window.webview.url = std::string(config::kLocalOrigin) + "/" + first_page;
    window.webview.init_scripts = config::main_window_init_scripts(*context, context->config.version);
    window.webview.on_navigation = [&states](const std::string& url) {
        return main_window::decide_main_navigation(states, url);
    };
    window.webview.allows_quietly = [&states](const std::string& url) {
        return main_window::allows_quietly(states, url);
    };
    // New-window requests go through the same navigation decision. The decision is discarded and
    // the lambda always answers false.
    window.webview.on_new_window = [&states](const std::string& url) {
        (void)main_window::decide_main_navigation(states, url);
        return false;
    };
    handle_main_downloads(states, window.webview);
    window.menu = tray::window_menu(states);
    // The settings module's return value is passed back to the shell as the answer to the close
    // request.
    window.on_close_requested = [&states] { return settings::on_main_window_close_requested(states); };
    window.on_resized = [&states] { settings::on_main_window_resized(states); };
    window.webview.on_load_failed = [&states](const std::string& url, bool blank) {
        main_window::on_main_load_failed(states, url, blank);
    };
    window.webview.on_load_finished = [&states](const std::string& url) {
        main_window::on_main_load_finished(states, url);
    };
    // A window that cannot be built ends start-up, and every state registered so far remains
    // registered.
    if (auto created = app.create_window(window); !created) return std::unexpected(created.error());

    // 20-22.
    subframe_navigation::hook_subframe_navigation(app);
    microphone::hook_media_capture(app);
    // 22. The main window's events (resize, close) were given to the window when it was built.

    // 23. Global shortcuts; 24-25.
    std::shared_ptr<shell::GlobalShortcuts> shortcuts;
    // If global shortcuts cannot be created, the error is logged, shortcuts stays null and step 26
    // is skipped; start-up carries on.
    if (auto created = shell::gtk::create_global_shortcuts(
            [&states](const shell::KeyCombination&) { show_quick_ask_on_shortcut(states); })) {
        shortcuts = *created;
        states.manage(shortcuts);
    } else {
        app_log()->error("global shortcuts unavailable: {}", created.error().message);
    }
    unhandled_keys::install_unhandled_keys(app);

    // 26. The quick-ask shortcut; a stored text that does not parse gives the default.
    if (shortcuts) {
        // Nothing is registered when this yields no shortcut, and a failed registration is only
        // logged.
        if (auto shortcut = settings::effective_search_shortcut(settings)) {
            if (auto registered = shortcuts->register_shortcut(shortcut->combination); !registered)
                app_log()->error("could not register the quick-ask shortcut {}: {}", shortcut->text,
                                 registered.error().message);
        }
    }

    // 27. Tray and application menu.
    if (auto tray = tray::build_tray_menu(app); !tray) return std::unexpected(tray.error());

    // 28. The start-up update check shows the main window when it ends.
    start_updater(app, *context);
    return {};
}

}  // namespace ovra::app
