#pragma once

// The one gate every report passes before it leaves the process: only the known failure
// reports and fatal crashes go out, each rebuilt from a handful of fields, so nothing the
// client or a library attached on its own (user, request, breadcrumbs, paths, source lines)
// ever reaches the endpoint.

#include "common/json.hpp"

#include <optional>
#include <string_view>

namespace ovra::reporting {

// Categories of failure reports (the event's logger).
inline constexpr std::string_view kConfigCategory = "ovra.config";
inline constexpr std::string_view kApprovalsCategory = "ovra.approvals";
inline constexpr std::string_view kConnectorsCategory = "ovra.connectors";
inline constexpr std::string_view kCredentialsCategory = "ovra.credentials";

// The mechanism our fatal-crash integration puts on a crash's exception; the rebuilt crash
// carries it as both its exception type and mechanism type.
inline constexpr std::string_view kCrashMechanism = "signalhandler";
inline constexpr std::string_view kCrashValue = "Ovra crashed in native code";

// The event to send instead of `event`, or nothing when it must not leave the process.
// Keeps no state; any thread.
std::optional<json::Json> before_send(const json::Json& event);

// The component tag of an allowed failure report, or nothing ("native_config" for
// "ovra.config" with "Settings save failed"...). Exact, case-sensitive comparison.
std::optional<std::string_view> failure_component(std::string_view category, std::string_view message);

// The part after the last "/" or "\" (the whole text without either).
std::string_view last_path_component(std::string_view text);

}  // namespace ovra::reporting
