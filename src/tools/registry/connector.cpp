/*
 * Converts tool definitions, tool policies, connector auth and descriptors to and from JSON, and
 * supplies the default behaviour of Connector's optional hooks. Readers are strict about types but
 * treat an absent optional field and a null one alike. Writers use OrderedJson, so keys come out
 * in the order they are set. The base Connector has no credentials, no session and no approval
 * destination, and treats no call as read-only. call_read_only passes a call on only for tools
 * that declare read_only true.
 */
#include "tools/registry/connector.hpp"

#include <utility>

namespace ovra::tools {
namespace {

Result<std::optional<std::string>> optional_text(const json::Json& object, const char* key) {
    auto it = object.find(key);
    // Absent and null both give an empty optional; any other non-string value is a type error.
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<bool>> optional_flag(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<bool>();
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    return std::optional<bool>(it->get<bool>());
}

}  // namespace

std::string_view tool_policy_text(ToolPolicy policy) {
    switch (policy) {
        case ToolPolicy::AutoApprove:
            return "auto_approve";
        case ToolPolicy::Ask:
            return "ask";
        case ToolPolicy::Disable:
            return "disable";
    }
    // Reached only for a value outside the three enumerators, which falls back to auto_approve.
    return "auto_approve";
}

// Accepts the plain string "ask" and the one-key map {"ask": null}. A one-key map with a value,
// such as {"ask": 1}, fails as not a unit variant. Anything else fails as not a string or map.
Result<ToolPolicy> tool_policy_from_json(const json::Json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = value.begin().key();
    } else if (value.is_object() && value.size() == 1) {
        return fail(json::invalid_type(value.begin().value(), "unit variant"));
    } else {
        return fail(json::invalid_type(value, "string or map"));
    }
    if (text == "auto_approve") return ToolPolicy::AutoApprove;
    if (text == "ask") return ToolPolicy::Ask;
    if (text == "disable") return ToolPolicy::Disable;
    return fail(json::unknown_variant(text, {"auto_approve", "ask", "disable"}));
}

json::OrderedJson tool_definition_to_json(const ToolDefinition& tool) {
    json::OrderedJson out = json::OrderedJson::object();
    out["name"] = tool.name;
    if (tool.title) out["title"] = *tool.title;
    out["description"] = tool.description;
    // The schema goes through compact text and back to turn the Json value into an OrderedJson.
    out["input_schema"] = json::OrderedJson::parse(json::to_compact(tool.input_schema));
    if (tool.read_only) out["read_only"] = *tool.read_only;
    if (tool.open_world) out["open_world"] = *tool.open_world;
    out["policy"] = tool_policy_text(tool.policy);
    return out;
}

Result<ToolDefinition> tool_definition_from_json(const json::Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct ToolDefinition"));
    ToolDefinition tool;
    // All three required keys are checked before any type check, so a missing field is reported
    // before a wrong type.
    for (const char* key : {"name", "description", "input_schema"}) {
        if (!value.contains(key)) return fail(json::missing_field(key));
    }
    const auto& name = value.at("name");
    if (!name.is_string()) return fail(json::invalid_type(name, "a string"));
    tool.name = name.get<std::string>();
    OVRA_TRY(tool.title, optional_text(value, "title"));
    const auto& description = value.at("description");
    if (!description.is_string()) return fail(json::invalid_type(description, "a string"));
    tool.description = description.get<std::string>();
    tool.input_schema = value.at("input_schema");
    OVRA_TRY(tool.read_only, optional_flag(value, "read_only"));
    OVRA_TRY(tool.open_world, optional_flag(value, "open_world"));
    // Without a policy key, tool.policy keeps the value ToolDefinition starts with.
    if (auto it = value.find("policy"); it != value.end()) {
        OVRA_TRY(tool.policy, tool_policy_from_json(*it));
    }
    return tool;
}

ConnectorAuth ConnectorAuth::mcp_server(json::OrderedJson transport) {
    ConnectorAuth auth{"mcp_server", json::OrderedJson::object()};
    auth.fields["transport"] = std::move(transport);
    return auth;
}

ConnectorAuth ConnectorAuth::kavrin_bridge(json::OrderedJson config) {
    ConnectorAuth auth{"kavrin_bridge", json::OrderedJson::object()};
    auth.fields["config"] = std::move(config);
    return auth;
}

ConnectorAuth ConnectorAuth::luminance(json::OrderedJson config) {
    ConnectorAuth auth{"luminance", json::OrderedJson::object()};
    auth.fields["config"] = std::move(config);
    return auth;
}

json::OrderedJson connector_auth_to_json(const ConnectorAuth& auth) {
    json::OrderedJson out = json::OrderedJson::object();
    out["type"] = auth.type;
    // The fields sit beside type. For example, mcp_server gives
    // {"type":"mcp_server","transport":...}. Fields that are not an object add nothing.
    if (auth.fields.is_object()) {
        for (const auto& [key, value] : auth.fields.items()) out[key] = value;
    }
    return out;
}

json::OrderedJson connector_descriptor_to_json(const ConnectorDescriptor& descriptor) {
    json::OrderedJson out = json::OrderedJson::object();
    out["id"] = descriptor.id;
    out["display_name"] = descriptor.display_name;
    if (descriptor.description) out["description"] = *descriptor.description;
    out["version"] = descriptor.version;
    // icon is always written, as null when absent, while an absent description is left out.
    out["icon"] = descriptor.icon ? json::OrderedJson(*descriptor.icon) : json::OrderedJson(nullptr);
    out["auth"] = connector_auth_to_json(descriptor.auth);
    return out;
}

bool Connector::is_read_only_call(std::string_view, const json::Json&) const {
    return false;
}

std::optional<ApprovalDestination> Connector::approval_destination(std::string_view, const json::Json&) const {
    return std::nullopt;
}

std::expected<void, ToolError> Connector::check_read_only(std::string_view tool_name) const {
    for (const auto& tool : tools()) {
        if (tool.name == tool_name) {
            // Only an explicit true passes. read_only false or unset, and a name that matches no
            // tool, are all denied. The loop stops at the first tool with that name.
            if (tool.read_only == true) return {};
            break;
        }
    }
    return std::unexpected(ToolError::access_denied(std::string(kReadOnlyAccessDenied)));
}

runtime::Task<ToolResult> Connector::call_read_only(std::string tool_name, json::Json input) {
    auto allowed = check_read_only(tool_name);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    co_return co_await call(std::move(tool_name), std::move(input));
}

// These null defaults make connect report NothingToConnect, and forget NothingToForget, for
// connectors that override neither.
ConnectorCredentials* Connector::credentials() {
    return nullptr;
}
ConnectorSession* Connector::session() {
    return nullptr;
}

}  // namespace ovra::tools
