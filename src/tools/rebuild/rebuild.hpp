#pragma once

// Puts the registry in the state of one account (or none): withdraws everything of the previous
// account, builds and registers the new account's connectors with its permission state, starts
// their warm-up and announces "connectors:changed".

#include "runtime/task.hpp"
#include "shell/event_sink.hpp"
#include "tools/rebuild/connectors_changed.hpp"
#include "tools/rebuild/tool_host.hpp"
#include "tools/rebuild/tool_services.hpp"
#include "tools/registry/tool_registry.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ovra::tools {

// Everything a rebuild works with; the setup step registers one as an application state.
struct RebuildContext {
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<shell::EventSink> events;
    std::shared_ptr<AccountPort> accounts;  // nothing: the account is not checked during the rebuild
    std::shared_ptr<AppToolHost> host;      // told which account the registry serves
    ConnectorSources sources;
    runtime::Duration connectors_changed_delay = rebuild::kConnectorsChangedDelay;

    // Rebuilds run one at a time.
    struct Serial;
    std::shared_ptr<Serial> serial = make_serial();
    static std::shared_ptr<Serial> make_serial();
};

// Never fails: every failure inside is logged and the rebuild goes on. Rebuilds are serialised;
// one whose account is no longer the active one (checked before it starts and after each of its
// waits) stops without registering anything, since the rebuild for the newer account follows it.
// The new connectors and their loaded state become visible together.
runtime::Task<void> rebuild_connectors(std::shared_ptr<RebuildContext> context, std::optional<std::string> account_id);

// The account module's rebuild hook (AccountHooks::rebuild_connectors) for this context.
std::function<runtime::Task<void>(std::optional<std::string>)> rebuild_hook(std::shared_ptr<RebuildContext> context);

}  // namespace ovra::tools
