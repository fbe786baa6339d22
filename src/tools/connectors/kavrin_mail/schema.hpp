#pragma once

// The five mail tools as the assistant sees them.

#include "tools/registry/connector.hpp"

#include <vector>

namespace ovra::tools::connectors::kavrin_mail {

// list_mailboxes, list_messages, search_messages, read_message (read-only, auto-approved) and
// send_email (not read-only, asks), in this order.
std::vector<ToolDefinition> kavrin_mail_tool_definitions();

}  // namespace ovra::tools::connectors::kavrin_mail
