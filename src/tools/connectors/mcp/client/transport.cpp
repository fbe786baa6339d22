#include "tools/connectors/mcp/client/transport.hpp"

#include "common/utf8.hpp"

namespace ovra::tools::connectors::mcp::client {

namespace {

// An answer (not a server request) that names the request it answers.
void report_unreadable(const InboundHandlers& handlers, const json::Json& message) {
    if (!message.is_object() || message.contains("method")) return;
    auto id = message.find("id");
    if (id == message.end() || id->is_null()) return;
    if (handlers.on_unreadable) handlers.on_unreadable(*id);
}

}  // namespace

bool deliver_message_text(const InboundHandlers& handlers, std::string_view text) {
    auto message = json::Json::parse(text, nullptr, false);
    if (!message.is_discarded()) {
        handlers.on_message(std::move(message));
        return true;
    }
    if (utf8::is_valid(text)) return false;
    // Only to learn which request this answers; nothing of its content is used.
    auto repaired = json::Json::parse(utf8::to_valid_lossy(text), nullptr, false);
    if (repaired.is_array()) {
        for (const auto& one : repaired) report_unreadable(handlers, one);
    } else {
        report_unreadable(handlers, repaired);
    }
    return false;
}

}  // namespace ovra::tools::connectors::mcp::client
