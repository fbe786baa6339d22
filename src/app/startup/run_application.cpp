#include "app/startup/run_application.hpp"

#include "app/dispatch.hpp"
#include "app/startup/setup.hpp"
#include "common/log.hpp"
#include "config/asset_server.hpp"
#include "config/permissions.hpp"
#include "core/app_info.hpp"
#include "core/log_settings.hpp"
#include "core/origin.hpp"
#include "core/paths.hpp"
#include "core/process_entry.hpp"
#include "core/service_origin.hpp"
#include "main_window/main_window.hpp"
#include "reporting/failure_report.hpp"
#include "reporting/start_reporting.hpp"
#include "settings/settings_files.hpp"
#include "shell/application.hpp"
#include "shell/deep_link.hpp"
#include "shell/desktop_notifications.hpp"
#include "shell/services.hpp"
#include "tools/child_process/tool_groups.hpp"
#include "tools/keychain/keychain_failure.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace ovra::app {

namespace {

// The page served as the main window's first page in end-to-end test mode. Test material,
// compiled in and answered only in that mode, so the product never reads pages from disk.
constexpr std::string_view kE2eStubPage =
#include "main_window/e2e_stub_page.inc"
    ;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// Reports raised just before quitting get this long to leave.
constexpr std::chrono::milliseconds kReportFlushLimit{2000};

struct ContextJob {
    std::shared_ptr<config::AppContext> context;
    bool panicked = false;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = std::make_shared<config::AppContext>(config::build_app_context());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the application context panicked during its creation: %s\n", e.what());
        job->panicked = true;
    } catch (...) {
        std::fprintf(stderr, "the application context panicked during its creation\n");
        job->panicked = true;
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack; the main thread waits.
std::shared_ptr<config::AppContext> build_context_on_large_stack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextJob job;
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) std::exit(101);
    return job.context;
}

shell::LocalAsset serve(const config::AppContext& context, std::string_view path) {
    if (core::e2e_testing_enabled() && (path == "/" + std::string(main_window::kE2eStubPage))) {
        return shell::LocalAsset{200,
                                 "text/html",
                                 std::string(kE2eStubPage),
                                 {{"Content-Security-Policy", config::content_security_policy(context, path)}}};
    }
    config::LocalResponse response = config::serve_local_asset(context, path);
    return shell::LocalAsset{response.status, std::move(response.mime_type), std::move(response.body),
                             std::move(response.headers)};
}

std::optional<std::string> permission_refusal(const config::AppContext& context, const shell::IpcCall& call) {
    config::CallerInfo caller{call.window_label, call.webview_label, call.origin, call.is_local};
    switch (config::check_command(context, caller, call.command)) {
        case config::AclDecision::allowed:
            return std::nullopt;
        case config::AclDecision::not_found:
            return not_found_text(call.command);
        case config::AclDecision::not_allowed:
            break;
    }
    return config::acl_refusal_text(call.command);
}

}  // namespace

int run_application(int argc, char** argv, shell::EngineHook test_control) {
    // Before anything of the window shell, so that a crash from here on leaves its record.
    reporting::start_reporting(reporting::app_reporting_options());
    // The settings files and the keyring live below the reporting module; their failure reports
    // reach it through these hooks.
    settings::set_failure_reporter(reporting::report_failure);
    tools::keychain::set_failure_reporter(reporting::report_failure);

    auto deep_links = std::make_shared<shell::DeepLinkService>();
    auto ipc = std::make_shared<IpcEntry>();
    std::shared_ptr<config::AppContext> context;

    // Registration with the window shell, in order: single instance, log, the IPC command
    // handler, deep links, dialogs, notifications, the updater, the setup step.
    shell::ApplicationOptions options;
    options.application_id = std::string(core::kBundleId);
    options.on_second_launch = [](shell::Application& app, std::vector<std::string> args, std::string cwd) {
        main_window::on_second_launch(app.states(), args, cwd);
    };

    log::init(core::log_settings());

    options.on_ipc = [ipc](shell::IpcCall call, shell::Responder responder) {
        handle_ipc(*ipc, std::move(call), std::move(responder));
    };

    options.on_deep_link = [deep_links](const std::string& url) { deep_links->deliver(url); };
    // Dialogs, notifications and the updater are services of the shell's states: the dialog
    // service is registered at start, the notification and updater stand-ins by the setup step.

    options.website_data_dir = core::data_dir() / "webkit";
    options.website_cache_dir = core::cache_dir() / "webkit";
    options.test_control = core::e2e_testing_enabled() ? test_control : nullptr;
    if (auto exe = core::OwnExecutable::get()) options.web_extensions_dir = exe->parent_path() / "web-extensions";
    if (auto cert = core::test_origin_certificate(); !cert.empty()) {
        options.trusted_certificate = std::filesystem::path(cert);
        if (auto origin = core::origin_of(core::ovra_url())) options.trusted_certificate_hosts = {origin->host};
    }

    context = build_context_on_large_stack();
    options.local_scheme = "ovra";
    options.local_host = "localhost";
    options.deep_link_scheme = context->config.deep_link_scheme();
    // Only the primary instance probes the keyring (a second launch hands over and ends, and
    // must not raise an unlock prompt); it does so while the shell builds the web engine.
    auto secure_storage = std::make_shared<std::shared_future<bool>>();
    options.on_primary = [secure_storage] { *secure_storage = start_secure_storage_probe(); };
    options.setup = [context, secure_storage](shell::Application& app) {
        return setup_app(app, context, *secure_storage);
    };
    options.on_run_event = [](shell::Application& app, shell::RunEvent event) {
        if (event != shell::RunEvent::exit) return;
        main_window::on_exit(app.states());
        // Jobs that tool calls left running end with the app, however it ends.
        tools::child_process::end_tool_groups();
    };
    options.serve_local = [context](std::string_view path) { return serve(*context, path); };
    ipc->check_permission = [context](const shell::IpcCall& call) { return permission_refusal(*context, call); };

    auto created = shell::Application::create(std::move(options));
    if (!created) {
        std::fprintf(stderr, "the application could not be built: %s\n", created.error().message.c_str());
        return 101;
    }
    shell::Application& app = **created;
    shell::StateRegistry& states = app.states();
    states.manage(deep_links);
    states.manage<shell::NotificationService>(shell::make_desktop_notifications(std::string(core::kProductName)));
    ipc->states = &states;
    ipc->events = &app.events();
    int status = app.run(argc, argv);
    reporting::flush_reports(kReportFlushLimit);
    return status;
}

}  // namespace ovra::app
