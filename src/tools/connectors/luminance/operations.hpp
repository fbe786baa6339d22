#pragma once

// The Luminance operations table: one row per operation of the service's public API, shipped
// as "operations.json" and compiled in. Each row becomes one tool.

#include "common/error.hpp"
#include "common/json.hpp"
#include "tools/registry/connector.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::tools::connectors::luminance {

enum class ParamLocation { Path, Query };
enum class ResponseKind { Json, Binary };

struct Param {
    std::string name;
    ParamLocation in = ParamLocation::Query;
    bool required = false;
    json::Json schema;
    std::optional<std::string> description;
};

struct Body {
    enum class Kind { Json, Binary };
    Kind kind = Kind::Json;
    json::Json schema;  // Json only
    bool required = false;
};

struct Operation {
    std::string name;
    std::string title;
    std::string description;
    std::string method;
    std::string path;
    std::vector<Param> params;
    bool bulk = false;  // changes every record its filters match
    std::optional<Body> body;
    ResponseKind response = ResponseKind::Json;
};

struct OperationTable {
    std::vector<Operation> operations;
};

// Reads a document of the shipped format; the JSON reader's texts on failure.
Result<OperationTable> parse_operation_table(std::string_view text);

// The compiled-in table, read on first use by whichever thread asks first. The shipped table
// always reads; if it did not, the build is broken and the process stops.
const OperationTable& luminance_operations();
// The first row with exactly this name.
const Operation* find_luminance_operation(std::string_view name);

ToolDefinition operation_tool_definition(const Operation& operation);
// One definition per row, in table order. Needs no configuration or credentials.
std::vector<ToolDefinition> luminance_tool_definitions();
// Reading rows only touch private data; anything else, unknown names included, can send it out.
ToolHints luminance_tool_hints(std::string_view tool_name);

}  // namespace ovra::tools::connectors::luminance
