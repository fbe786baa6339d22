#pragma once

// What the window shell puts into every page of its web views (top frame only, at document
// start, before the page's own scripts and before the window's init scripts).
//
// Page globals (main world):
//   window.__OVRA_IPC__.invoke(command, args?) -> Promise
//       The shell's internal IPC object. Resolves with the command's JSON result; rejects with
//       the error text (a string), exactly as the native side answered it.
//   window.__OVRA__.core.invoke(command, args?) -> Promise          (same call)
//   window.__OVRA__.event.listen(event, handler) -> Promise<unlisten function>
//       handler receives {event, payload}; payload is the native event's JSON value.
//   window.__OVRA__.event.unlisten(event, handlerId) -> Promise
//   window.__OVRA__.log(level, message) -> Promise   ("error" | "warn" | "info" | "debug" | "trace")
//   window.__OVRA__.external_tools   the one writable member, set by the connectors bridge
//
// The shell's own commands, behind the same permission check as the app's:
//   "plugin:event|listen"   {event: text, handler: unsigned}
//   "plugin:event|unlisten" {event: text, eventId: unsigned}
//   "plugin:log|log"        {level: text, message: text, location?: text}
//
// Transport: in a main frame, the web-process extension gives the page world one native
// function, window[kNativeGlobal](request, deliver), which the page script takes and removes
// before any page script runs. It sends the request text, the JSON {"id": n, "cmd": name,
// "args": {…}}, with the document's origin as the user message kNativeMessage (s request,
// s origin) and calls deliver(reply text), or deliver(null) when no reply came.
//
// Where the extension is missing, the page world dispatches the CustomEvent kRequestEvent on
// window whose detail is the same JSON text. The relay lives in the isolated script
// world kIpcWorld (top frame only, so a cross-origin frame cannot reach it: its
// top.dispatchEvent throws), adds location.origin from inside that world and posts
// {"request": detail, "origin": origin} to the script message handler kIpcHandler. The native
// reply, {"id": n, "ok": true, "value": v} or {"id": n, "ok": false, "error": "text"}, comes
// back as the detail of kReplyEvent. Native events arrive through
// window.__OVRA_IPC__.__deliver(event, payload), evaluated in the page world.

#include <string>
#include <string_view>

namespace ovra::shell::page_api {

inline constexpr std::string_view kIpcWorld = "ovra-ipc";
inline constexpr std::string_view kIpcHandler = "ipc";
inline constexpr std::string_view kRequestEvent = "__ovra_ipc_request";
inline constexpr std::string_view kReplyEvent = "__ovra_ipc_reply";
// The engine runs the two worlds' document-start scripts in no fixed order, so a request made
// before the relay listens would be lost: the page world holds its requests until the relay
// announces itself (kRelayReadyEvent), and asks once (kRelayHelloEvent) in case the relay ran
// first.
inline constexpr std::string_view kRelayHelloEvent = "__ovra_ipc_hello";
inline constexpr std::string_view kRelayReadyEvent = "__ovra_ipc_ready";

inline constexpr std::string_view kNativeGlobal = "__OVRA_NATIVE__";
inline constexpr std::string_view kNativeMessage = "ovra-ipc";

inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kLog = "plugin:log|log";

// The page-world script defining window.__OVRA_IPC__ and window.__OVRA__.
std::string page_script();
// The isolated-world relay.
std::string relay_script();
// The script that hands one native event to the page's listeners; both values are JSON-encoded
// here, never spliced as raw text.
std::string deliver_script(std::string_view event, const std::string& payload_json);

}  // namespace ovra::shell::page_api
