#pragma once

// The untrusted-content rules: before a call, whether it may run, needs approval with a reason,
// or (in a scheduled run) is refused; after it, what the call's output exposed.

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/exposure/exposure.hpp"
#include "tools/registry/tool_registry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools {

// The scope's exposure as the rules see it (private, mail, web, shell, service and seq).
Result<Exposure> scope_exposure(ToolRegistry& registry, const ExposureScope& scope);

// True when a registered, enabled connector whose output is not trusted could feed the
// conversation: among `allowed_connector_ids` for a scheduled run, among all otherwise.
Result<bool> untrusted_connector_enabled(ToolRegistry& registry,
                                         const std::optional<std::vector<std::string>>& allowed_connector_ids);

Result<ExposureVerdict> evaluate_exposure(ToolRegistry& registry, const ExposureScope& scope,
                                          const ConnectorEntry& entry, std::string_view tool_name,
                                          const json::Json& input, const ToolHints& hints,
                                          const std::optional<std::vector<std::string>>& allowed_connector_ids);

// For tools the user always allowed: the untrusted-write and untrusted-content reasons and the
// scheduled run's untrusted-content refusal are lifted; hidden text never is.
ExposureVerdict waive_for_always_allowed(ExposureVerdict verdict);

// After a call that passed approval, successful or not: merges what the tool reads into the
// session, run or conversation record and remembers the links a mail or web read showed.
// Persists the state when a conversation record was created or changed.
Result<void> record_exposure(ToolRegistry& registry, const ExposureScope& scope, const ToolHints& hints,
                             const ToolResult& outcome);

}  // namespace ovra::tools
