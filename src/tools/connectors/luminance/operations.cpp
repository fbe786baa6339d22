/*
 * Parses the compiled-in operations table into Operation rows and turns each row into a tool
 * definition with a JSON Schema input and an approval policy. Parsing is strict: each required
 * field is checked for presence and type, an unknown enum text fails the whole table, and the
 * errors are the JSON reader's texts. luminance_operations parses once into a function-local
 * static and stops the process if parsing fails, so every later lookup, tool list and hint works
 * on that single parsed table.
 */
#include "tools/connectors/luminance/operations.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ovra::tools::connectors::luminance {

namespace {

constexpr std::string_view kOperationsText =
#include "luminance/operations.inc"
    ;

// Returns a pointer into the object, valid only as long as the object lives. An absent key becomes
// a missing-field error.
Result<const json::Json*> field(const json::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(json::missing_field(key));
    return &*it;
}

// Only a JSON string passes; a number or null fails with an invalid-type error and is not
// converted.
Result<std::string> text_field(const json::Json& object, std::string_view key) {
    OVRA_TRY(const json::Json* value, field(object, key));
    if (!value->is_string()) return fail(json::invalid_type(*value, "a string"));
    return value->get<std::string>();
}

Result<bool> flag_field(const json::Json& object, std::string_view key) {
    OVRA_TRY(const json::Json* value, field(object, key));
    if (!value->is_boolean()) return fail(json::invalid_type(*value, "a boolean"));
    return value->get<bool>();
}

// name, in, required and schema must all be present. The schema is copied whatever its JSON type.
// A null description counts as absent.
Result<Param> read_param(const json::Json& value) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct Param"));
    Param param;
    OVRA_TRY(param.name, text_field(value, "name"));
    OVRA_TRY(std::string in, text_field(value, "in"));
    if (in == "path")
        param.in = ParamLocation::Path;
    else if (in == "query")
        param.in = ParamLocation::Query;
    else
        return fail(json::unknown_variant(in, {"path", "query"}));
    OVRA_TRY(param.required, flag_field(value, "required"));
    OVRA_TRY(const json::Json* schema, field(value, "schema"));
    param.schema = *schema;
    if (auto it = value.find("description"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
        param.description = it->get<std::string>();
    }
    return param;
}

// An absent or null "body" means the operation takes no body. The json kind also needs a schema,
// the binary kind carries none, and both need the required flag.
Result<std::optional<Body>> read_body(const json::Json& row) {
    auto it = row.find("body");
    if (it == row.end() || it->is_null()) return std::optional<Body>{};
    if (!it->is_object()) return fail(json::invalid_type(*it, "internally tagged enum Body"));
    Body body;
    OVRA_TRY(std::string kind, text_field(*it, "kind"));
    if (kind == "json") {
        body.kind = Body::Kind::Json;
        OVRA_TRY(const json::Json* schema, field(*it, "schema"));
        body.schema = *schema;
    } else if (kind == "binary") {
        body.kind = Body::Kind::Binary;
    } else {
        return fail(json::unknown_variant(kind, {"json", "binary"}));
    }
    OVRA_TRY(body.required, flag_field(*it, "required"));
    return std::optional<Body>(std::move(body));
}

// Fields are checked in a fixed order, so the error is the first bad field met. A single bad param
// fails the whole operation.
Result<Operation> read_operation(const json::Json& row) {
    if (!row.is_object()) return fail(json::invalid_type(row, "struct Operation"));
    Operation op;
    OVRA_TRY(op.name, text_field(row, "name"));
    OVRA_TRY(op.title, text_field(row, "title"));
    OVRA_TRY(op.description, text_field(row, "description"));
    OVRA_TRY(op.method, text_field(row, "method"));
    OVRA_TRY(op.path, text_field(row, "path"));
    OVRA_TRY(const json::Json* params, field(row, "params"));
    if (!params->is_array()) return fail(json::invalid_type(*params, "a sequence"));
    for (const auto& p : *params) {
        OVRA_TRY(Param param, read_param(p));
        op.params.push_back(std::move(param));
    }
    // Only absence leaves bulk false; an explicit null fails, unlike a param's description.
    if (auto it = row.find("bulk"); it != row.end()) {
        if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
        op.bulk = it->get<bool>();
    }
    OVRA_TRY(op.body, read_body(row));
    OVRA_TRY(std::string response, text_field(row, "response"));
    if (response == "json")
        op.response = ResponseKind::Json;
    else if (response == "binary")
        op.response = ResponseKind::Binary;
    else
        return fail(json::unknown_variant(response, {"json", "binary"}));
    return op;
}

}  // namespace

// Needs a top-level object with an "operations" array. Any bad row fails the whole table, so no
// partially read table is ever returned.
Result<OperationTable> parse_operation_table(std::string_view text) {
    OVRA_TRY(json::Json document, json::parse_strict(text));
    if (!document.is_object()) return fail(json::invalid_type(document, "struct OperationTable"));
    OVRA_TRY(const json::Json* rows, field(document, "operations"));
    if (!rows->is_array()) return fail(json::invalid_type(*rows, "a sequence"));
    OperationTable table;
    table.operations.reserve(rows->size());
    for (const auto& row : *rows) {
        OVRA_TRY(Operation op, read_operation(row));
        table.operations.push_back(std::move(op));
    }
    return table;
}

const OperationTable& luminance_operations() {
    // The static is initialised once even if several threads ask at the same time (standard
    // function-local static rules). A parse failure aborts instead of returning an empty table.
    static const OperationTable table = [] {
        auto parsed = parse_operation_table(kOperationsText);
        if (!parsed) {
            std::fprintf(stderr, "operations.json is valid: %s\n", parsed.error().message.c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return table;
}

// Linear scan in table order. Returns nullptr for an unknown name, and the pointer stays valid for
// the life of the process because the table is static.
const Operation* find_luminance_operation(std::string_view name) {
    for (const auto& op : luminance_operations().operations)
        if (op.name == name) return &op;
    return nullptr;
}

ToolDefinition operation_tool_definition(const Operation& operation) {
    ToolDefinition tool;
    tool.name = operation.name;
    tool.title = operation.title;
    tool.description = operation.description;
    // The notes are appended so the model sees bulk and binary behaviour even if the row's own
    // description leaves it out.
    if (operation.bulk) tool.description += "\n\nAffects every record matching the filters.";
    if (operation.response == ResponseKind::Binary)
        tool.description += "\n\nReturns the file as UTF-8 text when it is textual, otherwise base64.";

    json::Json properties = json::Json::object();
    json::Json required = json::Json::array();
    for (const auto& param : operation.params) {
        json::Json schema = param.schema;
        // A description is merged only into object schemas; a non-object schema such as true is
        // left as it is.
        if (schema.is_object() && param.description) schema["description"] = *param.description;
        properties[param.name] = std::move(schema);
        if (param.required) required.push_back(param.name);
    }
    if (operation.body) {
        // A JSON body is exposed as the "body" property with the row's schema. A binary body
        // becomes a "content_base64" string property.
        if (operation.body->kind == Body::Kind::Json) {
            properties["body"] = operation.body->schema;
            if (operation.body->required) required.push_back("body");
        } else {
            properties["content_base64"] = {{"type", "string"}, {"description", "File contents, base64-encoded."}};
            if (operation.body->required) required.push_back("content_base64");
        }
    }
    if (operation.bulk) {
        // The filter property is never added to required; the need for at least one filter is
        // stated only in its description. Its values are limited to scalars.
        properties["filter"] = {
            {"type", "object"},
            {"description",
             "Extra query filters as field: value. Every matching record is affected, and at least one filter "
             "(here or above) is required."},
            {"additionalProperties", {{"type", {"string", "number", "boolean"}}}},
        };
    }
    tool.input_schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};

    // The comparison is exact and case-sensitive: "GET" gives a read-only, auto-approved tool,
    // while "DELETE" or "get" gives a tool that asks first.
    bool reads = operation.method == "GET";
    tool.read_only = reads;
    tool.policy = reads ? ToolPolicy::AutoApprove : ToolPolicy::Ask;
    return tool;
}

std::vector<ToolDefinition> luminance_tool_definitions() {
    const auto& table = luminance_operations();
    std::vector<ToolDefinition> tools;
    tools.reserve(table.operations.size());
    for (const auto& op : table.operations) tools.push_back(operation_tool_definition(op));
    return tools;
}

ToolHints luminance_tool_hints(std::string_view tool_name) {
    const Operation* op = find_luminance_operation(tool_name);
    ToolHints hints;
    // Every tool is marked as reading private data. Outbound is true for an unknown name and for
    // any method other than "GET", so a "POST" row counts as outbound.
    hints.reads.private_data = true;
    hints.outbound = !op || op->method != "GET";
    return hints;
}

}  // namespace ovra::tools::connectors::luminance
