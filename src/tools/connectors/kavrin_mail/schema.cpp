/*
 * Builds the mail tool definitions the assistant is offered, each with a JSON Schema describing
 * its input. A factory fills in a tool's name, title, description and schema, marks the four
 * reading tools read-only and sets every tool to auto-approve. The list builder pushes the tools
 * in a fixed order and then overrides send_email after it is added. Small helpers return shared
 * property schemas so the mailbox and limit rules stay identical across tools.
 */
#include "tools/connectors/kavrin_mail/schema.hpp"

namespace ovra::tools::connectors::kavrin_mail {
namespace {

using json::Json;

bool is_reading_tool(std::string_view name) {
    // These names must match the strings given in kavrin_mail_tool_definitions exactly. A reading
    // tool renamed there but not here would get no read_only flag.
    return name == "list_mailboxes" || name == "list_messages" || name == "search_messages" || name == "read_message";
}

ToolDefinition kavrin_mail_tool_definition(std::string name, std::string title, std::string description,
                                           Json input_schema) {
    ToolDefinition tool;
    // This is evaluated before name is moved on the next line. Any other tool gets nullopt rather
    // than false, which is why send_email sets false explicitly.
    tool.read_only = is_reading_tool(name) ? std::optional<bool>(true) : std::nullopt;
    tool.name = std::move(name);
    tool.title = std::move(title);
    tool.description = std::move(description);
    tool.input_schema = std::move(input_schema);
    // Every tool starts auto-approved; send_email's policy is replaced once it is in the list.
    tool.policy = ToolPolicy::AutoApprove;
    return tool;
}

// The result has no "required" key. Callers that need one add it by indexing the returned object.
Json object_schema(Json properties) {
    return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

Json mailbox_property() {
    // A caller omitting mailbox gets INBOX.
    return Json{
        {"type", "string"}, {"default", "INBOX"}, {"description", "Exact mailbox name as returned by list_mailboxes"}};
}

Json limit_property() {
    // The same 1..50 range, defaulting to 20, is shared by list_messages and search_messages.
    return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 20}};
}

Json string_property() {
    return Json{{"type", "string"}};
}

// Used for cc and bcc, which may be empty, unlike "to", which sets minItems 1 itself.
Json string_array_property() {
    return Json{{"type", "array"}, {"items", string_property()}};
}

}  // namespace

std::vector<ToolDefinition> kavrin_mail_tool_definitions() {
    std::vector<ToolDefinition> tools;
    // An empty properties object, so the tool takes no arguments.
    tools.push_back(kavrin_mail_tool_definition("list_mailboxes", "List mailboxes",
                                                "List the mailbox names that the other mail tools accept.",
                                                object_schema(Json::object())));
    tools.push_back(kavrin_mail_tool_definition(
        "list_messages", "List messages",
        "List recently received messages in a mailbox, newest first. Defaults to the last 30 days.",
        object_schema({{"mailbox", mailbox_property()},
                       {"limit", limit_property()},
                       {"days",
                        {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", 365},
                         {"default", 30},
                         {"description", "Only include messages received within this many days"}}}})));
    // No required list, so every filter is optional and an empty call searches without filters.
    tools.push_back(kavrin_mail_tool_definition(
        "search_messages", "Search messages", "Search messages using structured IMAP filters.",
        object_schema({{"mailbox", mailbox_property()},
                       {"text", string_property()},
                       {"from", string_property()},
                       {"to", string_property()},
                       {"subject", string_property()},
                       {"since", {{"type", "string"}, {"description", "Inclusive date in YYYY-MM-DD format"}}},
                       {"before", {{"type", "string"}, {"description", "Exclusive date in YYYY-MM-DD format"}}},
                       {"unread", {{"type", "boolean"}}},
                       {"limit", limit_property()}})));
    Json read_schema =
        object_schema({{"mailbox", mailbox_property()},
                       {"uid", {{"type", "integer"}, {"minimum", 1}}},
                       {"format",
                        {{"type", "string"},
                         {"enum", {"text", "html", "both"}},
                         {"default", "text"},
                         {"description", "Body format to return; HTML is returned as source and is not rendered"}}}});
    // Only uid is required; mailbox falls back to INBOX and format to text.
    read_schema["required"] = Json::array({"uid"});
    tools.push_back(kavrin_mail_tool_definition("read_message", "Read message",
                                                "Read one message by mailbox and UID as plain text, HTML, or both.",
                                                std::move(read_schema)));
    Json send_schema = object_schema(
        {{"to", {{"type", "array"}, {"items", string_property()}, {"minItems", 1}}},
         {"cc", string_array_property()},
         {"bcc", string_array_property()},
         {"subject", string_property()},
         {"body",
          {{"type", "string"}, {"description", "Required plain-text body and fallback for HTML-capable clients"}}},
         {"html_body", {{"type", "string"}, {"description", "Optional HTML alternative"}}}});
    // cc, bcc and html_body stay optional.
    send_schema["required"] = Json::array({"to", "subject", "body"});
    tools.push_back(kavrin_mail_tool_definition(
        "send_email", "Send email",
        "Send a plain-text email, optionally with an HTML alternative, through Kavrin Mail Bridge.",
        std::move(send_schema)));
    // Sending is the one tool that leaves the machine: it asks, and says plainly that it is not
    // read-only.
    tools.back().read_only = false;
    // tools.back() is send_email only because it was pushed last. A tool appended after it would
    // take this policy instead.
    tools.back().policy = ToolPolicy::Ask;
    return tools;
}

}  // namespace ovra::tools::connectors::kavrin_mail
