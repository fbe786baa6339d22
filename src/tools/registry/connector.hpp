#pragma once

// The connector interface: what every connector implements and the registry calls, and the
// records that cross it (descriptor, tool definitions, policies, hints).

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/task.hpp"
#include "tools/error/tool_error.hpp"
#include "tools/exposure/exposure.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools {

// "auto_approve", "ask" or "disable".
enum class ToolPolicy : std::uint8_t { AutoApprove, Ask, Disable };

std::string_view tool_policy_text(ToolPolicy policy);
// The plain text, or a one-key object {"ask": null}; anything else fails with the reader's
// unknown-variant error listing the three texts.
Result<ToolPolicy> tool_policy_from_json(const json::Json& value);

// One tool of a connector.
struct ToolDefinition {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    json::Json input_schema = json::Json::object();
    std::optional<bool> read_only;
    std::optional<bool> open_world;
    ToolPolicy policy = ToolPolicy::AutoApprove;  // the tool's default policy

    bool operator==(const ToolDefinition&) const = default;
};

// "name", "title"?, "description", "input_schema", "read_only"?, "open_world"?, "policy"; absent
// optionals are left out.
json::OrderedJson tool_definition_to_json(const ToolDefinition& tool);
// "name", "description" and "input_schema" are required; a missing "policy" is auto_approve;
// null optionals read as absent; unknown keys are ignored. Errors name "struct ToolDefinition".
Result<ToolDefinition> tool_definition_from_json(const json::Json& value);

// How a connector authenticates, tagged by "type". `fields` holds the further members in
// their order: {"transport": …} for "mcp_server", {"config": …} for "kavrin_bridge" and
// "luminance", nothing for "none".
struct ConnectorAuth {
    std::string type = "none";
    json::OrderedJson fields = json::OrderedJson::object();

    static ConnectorAuth none() { return {}; }
    static ConnectorAuth mcp_server(json::OrderedJson transport);
    static ConnectorAuth kavrin_bridge(json::OrderedJson config);
    static ConnectorAuth luminance(json::OrderedJson config);

    bool operator==(const ConnectorAuth&) const = default;
};
json::OrderedJson connector_auth_to_json(const ConnectorAuth& auth);

// What a connector says about itself.
struct ConnectorDescriptor {
    std::string id;
    std::string display_name;
    std::optional<std::string> description;
    std::string version = "1.0.0";
    std::optional<std::string> icon;  // a data URI, see connector_icon_svg
    ConnectorAuth auth;

    bool operator==(const ConnectorDescriptor&) const = default;
};
// "id", "display_name", "description" (left out when absent), "version", "icon" (null when
// absent), "auth".
json::OrderedJson connector_descriptor_to_json(const ConnectorDescriptor& descriptor);

// What one tool reads and what it can do.
struct ToolHints {
    Exposure reads;               // seq always 0
    bool outbound = false;        // can send data to the outside
    bool read_only_call = false;  // never set by connectors; the pipeline sets it per call
    bool changes_files = false;

    bool operator==(const ToolHints&) const = default;
};

// Where an approved call would send data, shown with the approval.
struct ApprovalDestination {
    std::string url;
    // The call only follows a link: when the model has already seen this URL in tool output,
    // the untrusted-content rules may let it through without asking (within a budget).
    bool seen_link_waiver = false;

    bool operator==(const ApprovalDestination&) const = default;
};

// Optional interface of a connector that needs secrets.
class ConnectorCredentials {
public:
    virtual ~ConnectorCredentials() = default;
    // Obtains credentials, from `credentials` when given (the page's form) or from what is stored.
    // Success tells whether this call newly stored credentials. `warm_up` is set for the
    // background connect after a rebuild.
    virtual runtime::Task<std::expected<bool, AuthFailure>> connect(std::optional<json::Json> credentials,
                                                                    bool warm_up) = 0;
    virtual runtime::Task<Result<void>> forget() = 0;
};

// Optional interface of a connector with a live session.
class ConnectorSession {
public:
    virtual ~ConnectorSession() = default;
    virtual runtime::Task<std::expected<void, ToolError>> open() = 0;
    virtual runtime::Task<void> close() = 0;
};

// Every connector implements this. Operations in their fixed slot order. The caller keeps the
// connector alive until a returned task has ended (the registry's entry does). `tools` and
// `approval_destination` are called while registry locks are held: they must not call back into
// the registry.
class Connector {
public:
    virtual ~Connector() = default;

    virtual std::string id() const = 0;                     // 1
    virtual ConnectorDescriptor descriptor() const = 0;     // 2
    virtual std::vector<ToolDefinition> tools() const = 0;  // 3
    // A reason when the connector is not ready; nothing when it is.
    virtual std::optional<std::string> status() const = 0;  // 4
    // Output of this connector counts as trusted content.
    virtual bool is_trusted() const = 0;                                 // 5
    virtual ToolHints tool_hints(std::string_view tool_name) const = 0;  // 6
    virtual bool is_read_only_call(std::string_view tool_name,           // 7
                                   const json::Json& input) const;
    virtual std::optional<ApprovalDestination> approval_destination(  // 8
        std::string_view tool_name, const json::Json& input) const;
    virtual runtime::Task<ToolResult> call(std::string tool_name, json::Json input) = 0;  // 9
    // Default: the tool is listed and its read_only is true, else AccessDenied
    // "Tool is not permitted by this scheduled task's read-only access".
    virtual std::expected<void, ToolError> check_read_only(std::string_view tool_name) const;  // 10
    // Default: check_read_only, then call.
    virtual runtime::Task<ToolResult> call_read_only(std::string tool_name, json::Json input);  // 11
    // The connector's own second interfaces, alive as long as the connector; null when none.
    virtual ConnectorCredentials* credentials();  // 12
    virtual ConnectorSession* session();          // 13
};

inline constexpr std::string_view kReadOnlyAccessDenied =
    "Tool is not permitted by this scheduled task's read-only access";

// "data:image/svg+xml;base64,…" for the connectors that have a built-in icon; nothing otherwise.
std::optional<std::string> connector_icon_svg(std::string_view connector_id);

}  // namespace ovra::tools
