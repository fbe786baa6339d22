/*
 * Registers the two commands by which the web app reads and sets the experimental-connectors flag.
 * The getter answers at once from DesktopFeatureFlags. The setter is a coroutine: when the value
 * changes it loads the account's preset servers, flips the flag, builds and replaces or removes
 * connectors through ExperimentalConnectorHost, and finally announces the change.
 */
#include "feature_flags/commands.hpp"

#include "account/active_account.hpp"
#include "feature_flags/desktop_feature_flags.hpp"

namespace ovra::feature_flags {
namespace {

// Other keys are ignored: {"experimentalConnectors":true,"x":1} gives true, while a string value
// such as "yes" gives a type error.
Result<bool> decode_flags(const json::Json& flags) {
    if (!flags.is_object()) return fail(json::invalid_type(flags, "struct FeatureFlags"));
    auto it = flags.find("experimentalConnectors");
    if (it == flags.end()) return fail(json::missing_field("experimentalConnectors"));
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    return it->get<bool>();
}

// No web view check here: any view may read the flag.
core::CommandResult get_desktop_feature_flags(const core::CommandContext& call, const json::Json& args) {
    if (!call.states) return fail("state not managed for type DesktopFeatureFlags");
    OVRA_TRY(auto flags, call.states->get<DesktopFeatureFlags>());
    OVRA_TRY(bool enabled, flags->experimental_connectors_enabled());
    return json::Json{{"experimentalConnectors", enabled}};
}

runtime::Task<core::CommandResult> set_desktop_feature_flags(core::CommandContext call, json::Json args) {
    core::ArgReader reader(call.command, args);
    auto wanted = reader.record<bool>("flags", decode_flags);
    // Arguments are checked before the caller's view, so a malformed call from any view reports
    // the argument error.
    if (!wanted) co_return std::unexpected(std::move(wanted.error()));
    if (call.webview_label != account::kMainWebviewLabel)
        co_return fail("only the main webview may report feature flags");
    if (!call.states) co_return fail("state not managed for type DesktopFeatureFlags");
    auto flags = call.states->get<DesktopFeatureFlags>();
    if (!flags) co_return std::unexpected(std::move(flags.error()));
    auto current = (*flags)->experimental_connectors_enabled();
    if (!current) co_return std::unexpected(std::move(current.error()));
    // An unchanged value is a no-op: no connector is touched and connectors_changed is not called.
    if (*current == *wanted) co_return json::Json(nullptr);

    auto active = call.states->try_get<account::ActiveAccount>();
    std::optional<std::string> account = active ? active->active_account_id() : std::nullopt;
    auto host = call.states->try_get<ExperimentalConnectorHost>();

    std::vector<json::Json> servers;
    // Servers are loaded before the flag is set, so a failed load leaves the flag as it was.
    // Turning the flag on without an account or host loads nothing.
    if (*wanted && account && host) {
        auto load = host->load_experimental_servers(*account);
        auto loaded = co_await std::move(load);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        servers = std::move(*loaded);
    }
    if (auto set = (*flags)->set_experimental_connectors(*wanted); !set) {
        co_return std::unexpected(std::move(set.error()));
    }
    // From here on the command succeeds whatever the connectors do.
    if (!host) co_return json::Json(nullptr);

    if (*wanted) {
        for (auto& server : servers) {
            auto build = host->build_connector(std::move(server), *account);
            auto built = co_await std::move(build);
            // An account change while building leaves the rest to the rebuild it started.
            if (!active || active->active_account_id() != account) break;
            auto replace = host->replace_connector(std::move(built));
            co_await std::move(replace);
        }
    } else if (auto presets = experimental_connector_presets(); presets) {
        for (const auto& id : *presets) {
            auto remove = host->remove_connector("mcp-" + id);
            co_await std::move(remove);
        }
    }
    // Called even when no server was built or removed.
    host->connectors_changed();
    co_return json::Json(nullptr);
}

constexpr core::CommandRow kRows[] = {
    {"get_desktop_feature_flags", get_desktop_feature_flags, nullptr},
    {"set_desktop_feature_flags", nullptr, set_desktop_feature_flags},
};

}  // namespace

std::span<const core::CommandRow> command_rows() {
    return kRows;
}

}  // namespace ovra::feature_flags
