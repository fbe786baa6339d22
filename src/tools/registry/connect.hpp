#pragma once

// Connect, forget and cancel of connectors. One connect, disconnect or configuration change
// runs per connector at a time (a second one is refused at once); a pending connect can be
// cancelled by its attempt id.

#include "runtime/permit.hpp"
#include "runtime/task.hpp"
#include "shell/event_sink.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/registry/tool_registry.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::tools {

inline constexpr std::string_view kOperationBusy =
    "A connection or configuration change is already in progress for this connector";

using ConnectionOutcome = std::expected<void, ConnectionError>;

// The connector's permit, taken without waiting; busy: Failed with kOperationBusy. Released when
// the permit is dropped.
std::expected<runtime::PermitLock::Permit, ConnectionError> begin_connector_operation(ToolRegistry& registry,
                                                                                     std::string_view connector_id);

// Obtains credentials and opens the session, racing against the cancellation of `attempt_id`,
// and records the outcome. Takes the permit itself.
runtime::Task<ConnectionOutcome> connect_registered_connector(std::shared_ptr<ToolRegistry> registry,
                                                              std::string connector_id,
                                                              std::optional<json::Json> credentials,
                                                              std::optional<std::string> attempt_id, bool warm_up);

// Closes the session and forgets the credentials. The caller holds the connector's permit.
runtime::Task<ConnectionOutcome> forget_registered_connector(std::shared_ptr<ToolRegistry> registry,
                                                             std::string connector_id);

// Marks the attempt id cancelled and wakes every connect of that connector; the connector need
// not be registered. Fails only with a poisoned lock's text.
Result<void> cancel_connector_attempt(ToolRegistry& registry, std::string_view connector_id,
                                      const std::string& attempt_id);

// The background connect after a rebuild: success emits "connector:changed"; nothing to connect
// and missing credentials end silently; other failures are logged.
runtime::Task<void> warm_up_connector(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<shell::EventSink> events,
                                      std::string connector_id);

}  // namespace ovra::tools
