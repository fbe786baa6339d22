/*
 * Filters outgoing reporter events down to two kinds and rebuilds each from scratch. before_send
 * first matches the event's logger and message text against the kAllowed table, and a match yields
 * a small error event tagged with that entry's component. Any other event goes to rebuild_crash,
 * which keeps it only if one of its exceptions carries the crash mechanism. It then emits a fresh
 * fatal event whose frames and debug images are cut down to listed fields, with paths reduced to
 * their last component. Everything else is dropped.
 */
#include "reporting/before_send.hpp"

#include "core/app_info.hpp"

#include <array>

namespace ovra::reporting {

namespace {

// One permitted failure report: the event's logger and message must both match before the
// component is used as its tag.
struct AllowedReport {
    std::string_view category;
    std::string_view component;
    std::string_view message;
};

// The Luminance connector's two configuration texts are not here: the report service does not
// know them, so they stay in the log only.
constexpr std::array kAllowed{
    AllowedReport{kConfigCategory, "native_config", "Settings load failed"},
    AllowedReport{kConfigCategory, "native_config", "Settings save failed"},
    AllowedReport{kConfigCategory, "native_config", "Connector state load failed"},
    AllowedReport{kConfigCategory, "native_config", "Connector state save failed"},
    AllowedReport{kConfigCategory, "native_config", "MCP configuration load failed"},
    AllowedReport{kConfigCategory, "native_config", "MCP configuration save failed"},
    AllowedReport{kConfigCategory, "native_config", "Mail configuration load failed"},
    AllowedReport{kConfigCategory, "native_config", "Mail configuration save failed"},
    AllowedReport{kApprovalsCategory, "native_approvals", "Approval gate missing"},
    AllowedReport{kApprovalsCategory, "native_approvals", "Approval request emission failed"},
    AllowedReport{kApprovalsCategory, "native_approvals", "Approval resolution emission failed"},
    AllowedReport{kConnectorsCategory, "native_connectors", "MCP result serialization failed"},
    AllowedReport{kCredentialsCategory, "native_credentials", "Credential decoding failed"},
    AllowedReport{kCredentialsCategory, "native_credentials", "Credential serialization failed"},
};

// Gives null for a non-object, a missing key or a JSON null, so callers treat an explicit null
// like an absent member.
const json::Json* member(const json::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Copies the listed members that are present.
void copy_members(const json::Json& from, json::Json& to, std::initializer_list<const char*> keys) {
    // The value is copied as it is, whatever its JSON type.
    for (const char* key : keys)
        if (const auto* value = member(from, key)) to[key] = *value;
}

// The tags name the component plus the OS and architecture. Tags on the incoming event are never
// carried over.
json::Json tags(std::string_view component) {
    return json::Json{{"component", component}, {"os", core::kOsName}, {"arch", core::kArch}};
}

// The message of an event as the protocol allows it: a plain text, or {"formatted": ...} /
// {"message": ...}.
std::optional<std::string> message_text(const json::Json& event) {
    const auto* message = member(event, "message");
    if (!message) return std::nullopt;
    if (message->is_string()) return message->get<std::string>();
    // A message object is tried for "formatted" first, then "message". A non-string value under
    // either key is skipped.
    for (const char* key : {"formatted", "message"})
        if (const auto* text = member(*message, key); text && text->is_string()) return text->get<std::string>();
    return std::nullopt;
}

json::Json reduce_frame(const json::Json& frame) {
    json::Json out = json::Json::object();
    // Only these fields survive; anything else on the frame is left behind.
    copy_members(frame, out,
                 {"function", "symbol", "module", "lineno", "colno", "image_addr", "instruction_addr", "symbol_addr",
                  "addr_mode", "in_app"});
    // A package or filename that is not a string is dropped. A string keeps only its last path
    // component, so "/build/src/main.cpp" becomes "main.cpp".
    for (const char* key : {"package", "filename"})
        if (const auto* value = member(frame, key); value && value->is_string())
            out[key] = std::string(last_path_component(value->get_ref<const std::string&>()));
    return out;
}

json::Json reduce_stacktrace(const json::Json& stacktrace) {
    json::Json frames = json::Json::array();
    // A missing or non-array frame list yields an empty frames array, and non-object frames are
    // skipped.
    if (const auto* list = member(stacktrace, "frames"); list && list->is_array())
        for (const auto& frame : *list)
            if (frame.is_object()) frames.push_back(reduce_frame(frame));
    return json::Json{{"frames", std::move(frames)}};
}

// ELF images name their file in code_file (and debug_file); symbolic ones in name and
// debug_file. Every other field stays.
std::optional<json::Json> reduce_image(const json::Json& image) {
    const auto* type = member(image, "type");
    // An image without a string type, or of a type other than elf or symbolic, is left out of the
    // rebuilt event.
    if (!type || !type->is_string()) return std::nullopt;
    const std::string& kind = type->get_ref<const std::string&>();
    std::array<const char*, 2> paths{};
    if (kind == "elf")
        paths = {"code_file", "debug_file"};
    else if (kind == "symbolic")
        paths = {"name", "debug_file"};
    else
        return std::nullopt;
    // The whole image is copied first, so only the two path fields change.
    json::Json out = image;
    for (const char* key : paths)
        if (const auto* value = member(image, key); value && value->is_string())
            out[key] = std::string(last_path_component(value->get_ref<const std::string&>()));
    return out;
}

std::optional<json::Json> rebuild_crash(const json::Json& event) {
    const auto* exceptions = member(event, "exception");
    // The exception member may be an object holding "values", or the array itself.
    const json::Json* values = exceptions && exceptions->is_object() ? member(*exceptions, "values") : exceptions;
    if (!values || !values->is_array()) return std::nullopt;
    const json::Json* crash = nullptr;
    // Only the first exception whose mechanism type equals kCrashMechanism is used, and the rest
    // are discarded.
    for (const auto& exception : *values) {
        const auto* mechanism = member(exception, "mechanism");
        const auto* type = mechanism ? member(*mechanism, "type") : nullptr;
        if (type && type->is_string() && *type == kCrashMechanism) {
            crash = &exception;
            break;
        }
    }
    if (!crash) return std::nullopt;

    json::Json out = json::Json::object();
    copy_members(event, out, {"event_id", "timestamp", "platform", "release", "environment", "sdk"});
    out["level"] = "fatal";
    // Type and value are fixed texts, so the original exception's type and value never leave. Only
    // its stack trace is carried over, reduced.
    json::Json exception{{"type", kCrashMechanism},
                         {"value", kCrashValue},
                         {"mechanism", {{"type", kCrashMechanism}, {"handled", false}}}};
    if (const auto* stacktrace = member(*crash, "stacktrace")) exception["stacktrace"] = reduce_stacktrace(*stacktrace);
    out["exception"] = json::Json{{"values", json::Json::array({std::move(exception)})}};

    // debug_meta appears in the result only when the event had one, and its images array is then
    // always present, possibly empty.
    if (const auto* debug_meta = member(event, "debug_meta")) {
        json::Json meta = json::Json::object();
        copy_members(*debug_meta, meta, {"sdk_info"});
        json::Json images = json::Json::array();
        if (const auto* list = member(*debug_meta, "images"); list && list->is_array())
            for (const auto& image : *list)
                if (auto reduced = reduce_image(image)) images.push_back(std::move(*reduced));
        meta["images"] = std::move(images);
        out["debug_meta"] = std::move(meta);
    }
    // Crashes are always tagged with the component "native".
    out["tags"] = tags("native");
    return out;
}

}  // namespace

// For example, "C:\x\lib.dll" gives "lib.dll", and a text ending in a separator gives an empty
// text.
std::string_view last_path_component(std::string_view text) {
    auto cut = text.find_last_of("/\\");
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::optional<std::string_view> failure_component(std::string_view category, std::string_view message) {
    // Linear scan over kAllowed; the component column plays no part in the match.
    for (const auto& allowed : kAllowed)
        if (allowed.category == category && allowed.message == message) return allowed.component;
    return std::nullopt;
}

std::optional<json::Json> before_send(const json::Json& event) {
    const auto* logger = member(event, "logger");
    auto message = message_text(event);
    // The failure path needs a string logger and a message. Without them, or when the pair is not
    // listed, the event is judged as a crash and dropped unless it carries a crash exception.
    if (logger && logger->is_string() && message) {
        if (auto component = failure_component(logger->get_ref<const std::string&>(), *message)) {
            json::Json out = json::Json::object();
            copy_members(event, out, {"event_id", "timestamp", "logger", "release", "environment", "sdk"});
            out["message"] = *message;
            out["level"] = "error";
            // The rebuilt report always claims platform "other" and level "error", whatever the
            // original said.
            out["platform"] = "other";
            out["tags"] = tags(*component);
            return out;
        }
    }
    return rebuild_crash(event);
}

}  // namespace ovra::reporting
