// The compiled-in Luminance operations table and the tools made from it.

#include "tools/connectors/luminance/operations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace ovra::tools::connectors::luminance {
namespace {

using json::Json;

// Pins the shape of the shipped table: 112 rows, the first and last names, per-method counts and
// total parameter counts, so any change to the table has to update these numbers too.
TEST(LuminanceOperationTable, ShippedTableHasTheDocumentedShape) {
    const auto& ops = luminance_operations().operations;
    ASSERT_EQ(ops.size(), 112u);
    EXPECT_EQ(ops.front().name, "get_system_data");
    EXPECT_EQ(ops.back().name, "get_workflow");

    std::map<std::string, int> methods, bulk_methods;
    int binary_responses = 0, params = 0, path_params = 0, query_params = 0, described = 0, notes = 0;
    std::set<std::string> names;
    std::set<std::pair<std::string, std::string>> required_query;
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // set::insert returns false for a name already seen.
        EXPECT_TRUE(names.insert(op.name).second) << "duplicate name";
        // Names are lowercase letters and digits in groups joined by single underscores, with none
        // leading, trailing or doubled.
        EXPECT_TRUE(std::regex_match(op.name, std::regex("[a-z0-9]+(_[a-z0-9]+)*")));
        EXPECT_TRUE(op.path.starts_with("/api2/"));
        ++methods[op.method];
        if (op.bulk) ++bulk_methods[op.method];
        // Only POST and PATCH rows carry a body and every such body is required; GET and DELETE
        // rows have none. ASSERT stops the test at the first row that breaks this.
        bool changes = op.method == "POST" || op.method == "PATCH";
        ASSERT_EQ(op.body.has_value(), changes);
        if (op.body) {
            EXPECT_TRUE(op.body->required);
            // upload_document_into_folder is the one row whose body is binary.
            EXPECT_EQ(op.body->kind == Body::Kind::Binary, op.name == "upload_document_into_folder");
        }
        // Binary responses occur only on GET rows; three such rows exist in total.
        if (op.response == ResponseKind::Binary) {
            ++binary_responses;
            EXPECT_EQ(op.method, "GET");
        }
        std::string where = op.method + " " + op.path;
        // A description is either exactly "METHOD path" or a note, a blank line, then that; rows
        // with a note are counted, 23 in all.
        EXPECT_TRUE(op.description == where || op.description.ends_with("\n\n" + where)) << op.description;
        if (op.description != where) ++notes;

        // Placeholders and path parameters match one for one, in order.
        std::vector<std::string> placeholders, declared;
        // Captures the text inside braces, so "/api2/projects/{project_id}/matters" yields
        // ["project_id"]; path params must be declared in that same order, be required and be
        // typed integer.
        std::regex placeholder("\\{([^}]+)\\}");
        for (std::sregex_iterator it(op.path.begin(), op.path.end(), placeholder), end; it != end; ++it)
            placeholders.push_back((*it)[1]);
        for (const auto& p : op.params) {
            ++params;
            if (p.description) ++described;
            if (p.in == ParamLocation::Path) {
                ++path_params;
                declared.push_back(p.name);
                EXPECT_TRUE(p.required);
                EXPECT_EQ(p.schema, (Json{{"type", "integer"}}));
            } else {
                ++query_params;
                // Required query params are collected by row name to be checked as a set
                // afterwards.
                if (p.required) required_query.insert({op.name, p.name});
            }
        }
        EXPECT_EQ(placeholders, declared);
    }
    // 58 + 16 + 18 + 20 = 112, the table size checked above.
    EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 58}, {"POST", 16}, {"PATCH", 18}, {"DELETE", 20}}));
    // Bulk rows are 8 PATCH plus 10 DELETE, the 18 rows listed in BulkRowsAndTheirFilters.
    EXPECT_EQ(bulk_methods, (std::map<std::string, int>{{"PATCH", 8}, {"DELETE", 10}}));
    EXPECT_EQ(binary_responses, 3);
    EXPECT_EQ(params, 401);
    // 214 path plus 187 query parameters make the 401 total.
    EXPECT_EQ(path_params, 214);
    EXPECT_EQ(query_params, 187);
    EXPECT_EQ(described, 47);
    EXPECT_EQ(notes, 23);
    EXPECT_EQ(required_query, (std::set<std::pair<std::string, std::string>>{
                                  {"aggregated_search", "groupBy"},
                                  {"upload_document_into_folder", "name"},
                                  {"retrieve_annotation_text", "id"},
                                  {"retrieve_annotation_text_folder_scoped_path", "id"},
                                  {"retrieve_annotation_text_task_review_path", "id"},
                              }));
}

TEST(LuminanceOperationTable, BulkRowsAndTheirFilters) {
    // Every bulk row with the number of query params it declares; zero is common, so a bulk row
    // may have no query filters at all.
    const std::map<std::string, int> bulk = {
        {"update_annotation_sources_by_filter", 6},
        {"update_folders_by_filter", 5},
        {"delete_folders_by_filter", 5},
        {"delete_documents_in_folder_by_filter", 0},
        {"update_document_annotations_by_filter_folder_scoped_path", 10},
        {"delete_document_annotations_by_filter_folder_scoped_path", 9},
        {"delete_documents_by_filter", 1},
        {"update_document_annotations_by_filter", 10},
        {"delete_document_annotations_by_filter", 9},
        {"update_matters_by_filter", 0},
        {"delete_matters_by_filter", 0},
        {"update_matter_annotations_by_filter", 0},
        {"delete_matter_annotations_by_filter", 0},
        {"delete_relations_by_filter", 0},
        {"update_multiple_task_reviews_by_filter", 0},
        {"delete_multiple_documents_in_task_reviews", 0},
        {"update_document_annotations_by_filter_task_scoped_path", 10},
        {"delete_document_annotations_by_filter_task_scoped_path", 9},
    };
    std::map<std::string, int> found;
    for (const auto& op : luminance_operations().operations) {
        if (!op.bulk) continue;
        int query = 0;
        // The bool adds as 0 or 1, counting query params only.
        for (const auto& p : op.params) query += p.in == ParamLocation::Query;
        found[op.name] = query;
    }
    // Comparing whole maps catches a bulk row added, dropped or renamed as well as a changed
    // count.
    EXPECT_EQ(found, bulk);
}

TEST(LuminanceTools, NamedRowsBecomeTheseDefinitions) {
    auto tools = luminance_tool_definitions();
    ASSERT_EQ(tools.size(), 112u);
    // Returns a copy of the first tool with that name; if none exists it records a failure and
    // returns an empty definition so the test continues.
    auto tool = [&](std::string_view name) {
        for (const auto& t : tools)
            if (t.name == name) return t;
        ADD_FAILURE() << "no tool " << name;
        return ToolDefinition{};
    };
    // Lists an object's keys in the Json's iteration order; the expected order body, filter,
    // project_id below is alphabetical.
    auto keys = [](const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    };

    auto system = tool("get_system_data");
    // A row without params still gets an object schema with empty properties and an empty required
    // array; the title comes from the name, get_system_data giving "Get system data", and a GET
    // tool is read-only, auto-approved and leaves open_world unset.
    EXPECT_EQ(system.input_schema,
              (Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}));
    EXPECT_EQ(system.description, "GET /api2/");
    EXPECT_EQ(system.title, "Get system data");
    EXPECT_EQ(system.read_only, true);
    EXPECT_EQ(system.open_world, std::nullopt);
    EXPECT_EQ(system.policy, ToolPolicy::AutoApprove);

    // A bulk row gets an optional "filter" object whose values may be string, number or boolean
    // plus a note on the description; required keeps project_id before body, and the change needs
    // approval (Ask).
    auto bulk = tool("update_matters_by_filter");
    EXPECT_EQ(keys(bulk.input_schema["properties"]), (std::vector<std::string>{"body", "filter", "project_id"}));
    EXPECT_EQ(bulk.input_schema["required"], (Json{"project_id", "body"}));
    EXPECT_EQ(bulk.description,
              "PATCH /api2/projects/{project_id}/matters\n\nAffects every record matching the filters.");
    EXPECT_EQ(bulk.input_schema["properties"]["filter"]["additionalProperties"],
              (Json{{"type", {"string", "number", "boolean"}}}));
    EXPECT_EQ(bulk.read_only, false);
    EXPECT_EQ(bulk.policy, ToolPolicy::Ask);

    // The binary-body row replaces "body" with a required content_base64 string listed after the
    // path and query requirements, and its description gains a leading note.
    auto upload = tool("upload_document_into_folder");
    EXPECT_EQ(upload.input_schema["properties"]["content_base64"],
              (Json{{"type", "string"}, {"description", "File contents, base64-encoded."}}));
    EXPECT_FALSE(upload.input_schema["properties"].contains("body"));
    EXPECT_EQ(upload.input_schema["required"], (Json{"project_id", "folder_id", "name", "content_base64"}));
    EXPECT_TRUE(
        upload.description.starts_with("Body must be a base64-encoded file. See query params for metadata.\n\n"));

    auto download = tool("download_document_data_file");
    EXPECT_TRUE(
        download.description.ends_with("\n\nReturns the file as UTF-8 text when it is textual, otherwise base64."));
    EXPECT_EQ(download.policy, ToolPolicy::AutoApprove);

    // An integer query param keeps its minimum and description; with nothing required the list is
    // an empty array, not absent.
    auto users = tool("list_users");
    EXPECT_EQ(users.input_schema["properties"]["limit"],
              (Json{{"type", "integer"}, {"minimum", 1}, {"description", "Maximum number of objects to return"}}));
    EXPECT_EQ(users.input_schema["required"], Json::array());

    // A single-record delete gets no filter property yet still asks for approval.
    auto single_delete = tool("delete_matter");
    EXPECT_FALSE(single_delete.input_schema["properties"].contains("filter"));
    EXPECT_EQ(single_delete.policy, ToolPolicy::Ask);
}

// Every name, even one with no row, reads private data only and never changes files; outbound is
// false only for the two GET rows, and an unknown name counts as outbound.
TEST(LuminanceTools, HintsFollowTheMethod) {
    struct Case {
        const char* name;
        bool outbound;
    };
    const Case cases[] = {{"get_system_data", false},
                          {"download_document_data_file", false},
                          {"update_matters_by_filter", true},
                          {"delete_matter", true},
                          {"not_a_luminance_tool", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hints = luminance_tool_hints(c.name);
        Exposure only_private;
        only_private.private_data = true;
        EXPECT_EQ(hints.reads, only_private);
        EXPECT_EQ(hints.outbound, c.outbound);
        EXPECT_FALSE(hints.changes_files);
    }
}

TEST(LuminanceOperationTable, ReaderRefusesMalformedRows) {
    // Wraps a single row in a minimal table document with api_version and an operations array.
    auto doc = [](const std::string& row) { return R"({"api_version":"1.5","operations":[)" + row + "]}"; };
    // Holds a row's leading members up to an open params array; each case closes that array and
    // supplies the rest.
    const std::string base =
        R"("name":"x","title":"X","description":"GET /api2/x","method":"GET","path":"/api2/x","params":[)";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"unknown location",
         doc("{" + base + R"({"name":"a","in":"header","required":false,"schema":{}}],"response":"json"})"),
         "unknown variant"},
        {"missing response", doc("{" + base + "]}"), "missing field `response`"},
        {"unknown body kind", doc("{" + base + R"(],"body":{"kind":"form","required":true},"response":"json"})"),
         "unknown variant"},
        {"duplicate key", doc("{" + base + R"(],"response":"json","response":"binary"})"),
         "duplicate field `response`"},
        {"wrong type", doc("{" + base + R"(],"bulk":"yes","response":"json"})"), "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_operation_table(c.text);
        ASSERT_FALSE(parsed.has_value());
        // Errors are matched by substring, because the full message may carry more text than the
        // fragment given.
        EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
    // An extra "tag" member and an explicit null body are accepted, and an absent "bulk" reads as
    // false.
    auto fine = parse_operation_table(doc("{" + base + R"(],"tag":"X","body":null,"response":"binary"})"));
    ASSERT_TRUE(fine.has_value()) << fine.error().message;
    EXPECT_FALSE(fine->operations[0].body.has_value());
    EXPECT_FALSE(fine->operations[0].bulk);
}

}  // namespace
}  // namespace ovra::tools::connectors::luminance
