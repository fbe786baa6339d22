/*
 * Serves the settings page's get and save commands. Saving compares the page's record with the
 * device file read fresh from disk, not with any copy in memory, so the global shortcut and the
 * autostart entry are touched only when they actually change. The key grab runs on the main thread
 * through on_main; file work and the connector build run on blocking threads through run_blocking.
 * Account data is read and written only while an account is signed in.
 */
#include <algorithm>

#include "account/active_account.hpp"
#include "common/log.hpp"
#include "settings/commands.hpp"
#include "settings/launch_at_login.hpp"
#include "shell/global_shortcut.hpp"
#include "tools/rebuild/rebuild.hpp"
#include "tools/registry/tool_registry.hpp"

namespace ovra::settings {
namespace {

auto logger() {
    return log::get("ovra_lib::settings::commands");
}

// What start-up registered for the stored settings, so a save releases exactly that key.
std::optional<shell::KeyCombination> stored_shortcut(const DeviceSettings& stored) {
    // Uses the same rule as start-up: a disabled stored shortcut gives none, and an unparsable one
    // gives the default's combination.
    auto effective = effective_search_shortcut(stored);
    if (!effective) return std::nullopt;
    return std::move(effective->combination);
}

// Main thread (the key grab belongs to the display connection).
Result<void> move_shortcut(shell::GlobalShortcuts& shortcuts, const std::optional<shell::KeyCombination>& old_one,
                           const std::optional<shell::KeyCombination>& new_one) {
    // The old key is released first and its result ignored, so a key that was never held does not
    // stop the move; with no new key this is the whole job.
    if (old_one) (void)shortcuts.unregister_shortcut(*old_one);
    if (!new_one) return {};
    if (auto registered = shortcuts.register_shortcut(*new_one); !registered) {
        // Taking the old key back is best effort; its result is dropped and the new key's error is
        // the one returned.
        if (old_one) (void)shortcuts.register_shortcut(*old_one);
        return fail("Failed to register new shortcut: " + registered.error().message);
    }
    return {};
}

runtime::Task<Result<void>> refresh_local_connectors(std::shared_ptr<tools::RebuildContext> context,
                                                     std::string account) {
    // A missing context, registry or connector builder is not an error; nothing is refreshed.
    if (!context || !context->registry || !context->sources.local_connectors) co_return Result<void>();
    auto build = context->sources.local_connectors;
    auto build_job = [build, account] { return build(account); };
    auto build_task = runtime::run_blocking(std::move(build_job));
    auto connectors = co_await std::move(build_task);
    // The file-system connector goes first, then the shell connector.
    std::stable_sort(connectors.begin(), connectors.end(),
                     [](const auto& a, const auto& b) { return a->id() == "filesystem" && b->id() != "filesystem"; });
    // The comparator only lifts "filesystem" ahead of the rest, and stable_sort keeps every other
    // connector in the builder's order. Replacement goes one connector at a time; the first
    // failure returns, and connectors already replaced stay replaced.
    for (auto& connector : connectors) {
        auto replace = tools::replace_connector(context->registry, connector);
        auto replaced = co_await std::move(replace);
        if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    }
    co_return Result<void>();
}

core::CommandResult get_app_settings_command(const core::CommandContext& call, const json::Json& args) {
    // A failing file load becomes the command's error; the ordered record is dumped and parsed
    // again to give the plain JSON type the command returns.
    OVRA_TRY(auto settings, get_app_settings(call.states));
    return json::Json::parse(to_json(settings).dump());
}

runtime::Task<core::CommandResult> save_app_settings_command(core::CommandContext call, json::Json args) {
    core::ArgReader reader(call.command, args);
    // The "settings" argument must decode as a whole AppSettings; a missing required key fails the
    // command before any save step runs.
    auto settings = reader.record<AppSettings>("settings", decode_app_settings);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto save = save_app_settings(call.states, std::move(*settings));
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return json::Json(nullptr);
}

}  // namespace

std::optional<EffectiveShortcut> effective_search_shortcut(const DeviceSettings& stored) {
    // Switched off gives none even when the stored text would parse.
    if (!stored.search_shortcut_enabled) return std::nullopt;
    if (auto parsed = shell::parse_shortcut(stored.search_shortcut))
        return EffectiveShortcut{stored.search_shortcut, *parsed};
    logger()->warn("the stored quick-ask shortcut {} does not parse, using {}", stored.search_shortcut,
                   kDefaultSearchShortcut);
    // If the default itself fails to parse, the result holds an empty KeyCombination under the
    // default's name.
    auto fallback = shell::parse_shortcut(kDefaultSearchShortcut);
    return EffectiveShortcut{std::string(kDefaultSearchShortcut), fallback ? *fallback : shell::KeyCombination{}};
}

Result<AppSettings> get_app_settings(shell::StateRegistry* states) {
    AppSettings merged;
    OVRA_TRY(merged.device, load_device_settings());
    // A null registry, no ActiveAccount state or no active id all count as signed out, leaving the
    // account part at its defaults.
    auto active = states ? states->try_get<account::ActiveAccount>() : nullptr;
    if (auto account = active ? active->active_account_id() : std::nullopt) {
        OVRA_TRY(merged.account, load_account_settings(*account));
    }
    return merged;
}

runtime::Task<Result<void>> save_app_settings(shell::StateRegistry* states, AppSettings settings) {
    // The text is checked even while the shortcut is switched off, so an invalid entry is refused
    // either way, though only an enabled one becomes a key to grab.
    auto parsed = shell::parse_shortcut(settings.device.search_shortcut);
    if (!parsed) co_return fail("Invalid shortcut: " + parsed.error().message);
    std::optional<shell::KeyCombination> new_shortcut;
    if (settings.device.search_shortcut_enabled) new_shortcut = std::move(*parsed);

    auto load = runtime::run_blocking([] { return load_device_settings(); });
    auto stored = co_await std::move(load);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto old_shortcut = stored_shortcut(*stored);

    // Example: stored shortcut disabled and new one enabled gives old none and new a combination,
    // so only a registration happens; two equal optionals skip this whole step.
    if (old_shortcut != new_shortcut) {
        auto shortcuts = states ? states->try_get<shell::GlobalShortcuts>() : nullptr;
        // Without shortcut support, switching the shortcut off still succeeds; only asking for a
        // key fails.
        if (!shortcuts && new_shortcut) co_return fail("Global shortcuts are not supported on this system");
        if (shortcuts) {
            auto move_job = [shortcuts, old_shortcut, new_shortcut] {
                return move_shortcut(*shortcuts, old_shortcut, new_shortcut);
            };
            auto move = runtime::on_main(std::move(move_job));
            auto moved = co_await std::move(move);
            if (!moved) co_return std::unexpected(std::move(moved.error()));
        }
    }

    if (stored->launch_at_startup != settings.device.launch_at_startup) {
        auto launch = states ? states->try_get<LaunchAtLogin>() : nullptr;
        // Without a registered instance a default one is built, which finds the autostart folder
        // and the running executable itself.
        if (!launch) launch = std::make_shared<LaunchAtLogin>();
        bool enable = settings.device.launch_at_startup;
        auto switch_job = [launch, enable] { return enable ? launch->enable() : launch->disable(); };
        auto switch_task = runtime::run_blocking(std::move(switch_job));
        auto switched = co_await std::move(switch_task);
        if (!switched) {
            co_return fail(std::string(enable ? "Failed to enable autostart: " : "Failed to disable autostart: ") +
                           switched.error().message);
        }
    }

    auto device = settings.device;
    // The device file is written only after the shortcut and autostart steps succeed, so a failure
    // there leaves the old file on disk.
    auto write_job = [device] { return save_device_settings(device); };
    auto write = runtime::run_blocking(std::move(write_job));
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(std::move(written.error()));

    auto active = states ? states->try_get<account::ActiveAccount>() : nullptr;
    auto account = active ? active->active_account_id() : std::nullopt;
    // While signed out the page's account part is dropped and no connectors are refreshed.
    if (!account) {
        logger()->info("signed out; kept device settings only");
        co_return Result<void>();
    }
    auto account_part = settings.account;
    auto id = *account;
    auto account_job = [id, account_part] { return save_settings(id, account_part); };
    auto account_write = runtime::run_blocking(std::move(account_job));
    auto account_written = co_await std::move(account_write);
    if (!account_written) co_return std::unexpected(std::move(account_written.error()));

    auto context = states->try_get<tools::RebuildContext>();
    auto refresh = refresh_local_connectors(context, *account);
    // The refresh result, success or the first replacement error, is the save's result.
    co_return co_await std::move(refresh);
}

std::span<const core::CommandRow> command_rows() {
    // Built once on first use; each row fills one of two handler slots, the plain one for get and
    // the task one for save.
    static const std::vector<core::CommandRow> rows = [] {
        std::vector<core::CommandRow> all = {
            {"get_app_settings", get_app_settings_command, nullptr},
            {"save_app_settings", nullptr, save_app_settings_command},
        };
        return all;
    }();
    return rows;
}

}  // namespace ovra::settings
