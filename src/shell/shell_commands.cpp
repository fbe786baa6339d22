/*
 * Answers the shell's own page commands: handle_shell_command matches the call's name, runs the
 * matching helper and passes its result, success or error, to the responder. The event helpers
 * read their arguments with core::ArgReader and forward them to the EventHub under the calling web
 * view's label. The log helper writes the page's line to the "webview" logger.
 */
#include "shell/shell_commands.hpp"

#include "common/log.hpp"
#include "core/command.hpp"
#include "shell/page_api.hpp"

namespace ovra::shell {

namespace {

Result<json::Json> listen(EventHub& events, const IpcCall& call) {
    core::ArgReader args(call.command, call.args);
    OVRA_TRY(std::string event, args.text("event"));
    OVRA_TRY(std::uint64_t handler, args.unsigned_int("handler"));
    events.listen(call.webview_label, event, handler);
    // The page gets its handler id back unchanged and later passes it to unlisten.
    return json::Json(handler);
}

Result<json::Json> unlisten(EventHub& events, const IpcCall& call) {
    core::ArgReader args(call.command, call.args);
    OVRA_TRY(std::string event, args.text("event"));
    // Unlike listen, the id arrives under the key "eventId".
    OVRA_TRY(std::uint64_t handler, args.unsigned_int("eventId"));
    events.unlisten(call.webview_label, event, handler);
    return json::Json(nullptr);
}

Result<json::Json> log_line(const IpcCall& call) {
    core::ArgReader args(call.command, call.args);
    // Any other level fails here, so the chain below reaches trace only for "trace".
    OVRA_TRY(std::string level, args.variant("level", {"error", "warn", "info", "debug", "trace"}));
    OVRA_TRY(std::string message, args.text("message"));
    OVRA_TRY(std::optional<std::string> location, args.optional_text("location"));
    auto logger = log::get("webview");
    auto lvl = level == "error"   ? spdlog::level::err
               : level == "warn"  ? spdlog::level::warn
               : level == "info"  ? spdlog::level::info
               : level == "debug" ? spdlog::level::debug
                                  : spdlog::level::trace;
    // The page's text is data: it goes through a format argument, never as the format.
    if (location)
        logger->log(lvl, "[{}] {}: {}", call.webview_label, *location, message);
    else
        logger->log(lvl, "[{}] {}", call.webview_label, message);
    return json::Json(nullptr);
}

}  // namespace

bool handle_shell_command(EventHub& events, const IpcCall& call, Responder& responder) {
    if (call.command == page_api::kEventListen) {
        responder.answer(listen(events, call));
    } else if (call.command == page_api::kEventUnlisten) {
        responder.answer(unlisten(events, call));
    } else if (call.command == page_api::kLog) {
        responder.answer(log_line(call));
    } else {
        // Unknown names leave the responder unanswered for the next handler.
        return false;
    }
    // Also true when the helper failed, since the responder then carried its error.
    return true;
}

}  // namespace ovra::shell
