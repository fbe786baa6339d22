/*
 * Builds three JavaScript texts: the page-world script behind window.__OVRA_IPC__ and
 * window.__OVRA__, the isolated-world relay that carries its requests to the native message
 * handler, and the one-line delivery of a native event. Each name comes from page_api.hpp through
 * js_string, so the scripts and the native side agree on them.
 */
#include "shell/page_api.hpp"

#include "common/json.hpp"

namespace ovra::shell::page_api {

namespace {

// A JSON string is also a valid quoted JavaScript literal, so quotes or backslashes in a name
// cannot break the script.
std::string js_string(std::string_view text) { return json::to_compact(json::Json(std::string(text))); }

}  // namespace

std::string page_script() {
    std::string s;
    s += "(function () {\n";
    s += "  'use strict';\n";
    // A second run in the same document leaves the first run's objects and pending calls in place.
    s += "  if (window.__OVRA_IPC__) return;\n";
    s += "  const REQUEST = " + js_string(kRequestEvent) + ";\n";
    s += "  const REPLY = " + js_string(kReplyEvent) + ";\n";
    // HELLO is dispatched last, once the globals exist, so a relay that started first answers it
    // with READY and the held requests go out.
    s += "  const HELLO = " + js_string(kRelayHelloEvent) + ";\n";
    s += "  const READY = " + js_string(kRelayReadyEvent) + ";\n";
    s += "  const NATIVE = " + js_string(kNativeGlobal) + ";\n";
    // The native function is taken and its global deleted. A native reply that is null, cannot be
    // parsed or carries another id settles that call as a rejection with 'no answer from the app';
    // a lost message gives deliver(null), and JSON.parse(null) yields null. Without native,
    // requests wait in held until the first READY and then go out in order. invoke stores nothing
    // when JSON.stringify throws, as it does for cyclic args, and rejects at once. deliver loops
    // over a copy, so a handler that unlistens during delivery does not disturb the loop.
    s += R"JS(  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let nextHandler = 1;
  let relayReady = false;
  const held = [];
  const native = typeof window[NATIVE] === 'function' ? window[NATIVE] : null;
  delete window[NATIVE];
  function settle(reply) {
    const entry = pending.get(reply && reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(reply.value); else entry.reject(reply.error);
  }
  function send(id, detail) {
    if (native) {
      native(detail, function (text) {
        let reply = null;
        try { reply = JSON.parse(text); } catch (_) {}
        if (!reply || reply.id !== id) reply = { id: id, ok: false, error: 'no answer from the app' };
        settle(reply);
      });
    } else if (relayReady) {
      window.dispatchEvent(new CustomEvent(REQUEST, { detail: detail }));
    } else {
      held.push(detail);
    }
  }
  window.addEventListener(READY, function () {
    if (relayReady) return;
    relayReady = true;
    for (const detail of held.splice(0)) window.dispatchEvent(new CustomEvent(REQUEST, { detail: detail }));
  });
  window.addEventListener(REPLY, function (e) {
    let reply;
    try { reply = JSON.parse(e.detail); } catch (_) { return; }
    settle(reply);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      let detail;
      try {
        detail = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err && err.message || err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      send(id, detail);
    });
  }
  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers.entries())) {
      try { handler({ event: event, id: id, payload: payload }); } catch (err) { console.error(err); }
    }
  }
  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(event);
    }
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }
  function listen(event, handler) {
    const id = nextHandler++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () { return function () { return unlisten(event, id); }; },
      function (err) { listeners.get(event) && listeners.get(event).delete(id); throw err; });
  }
  function log(level, message) {
    return invoke('plugin:log|log', { level: String(level), message: String(message) });
  }
  Object.defineProperty(window, '__OVRA_IPC__', {
    value: Object.freeze({ invoke: invoke, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
  // Fixed members, and one slot the connectors bridge fills with the page's tool interface.
  const api = {};
  Object.defineProperties(api, {
    core: { value: Object.freeze({ invoke: invoke }), enumerable: true },
    event: { value: Object.freeze({ listen: listen, unlisten: unlisten }), enumerable: true },
    log: { value: log, enumerable: true },
    external_tools: { value: undefined, writable: true, enumerable: true }
  });
  Object.preventExtensions(api);
  Object.defineProperty(window, '__OVRA__', {
    value: api,
    writable: false, configurable: false, enumerable: false
  });
  window.dispatchEvent(new CustomEvent(HELLO));
})();
)JS";
    return s;
}

std::string relay_script() {
    std::string s;
    s += "(function () {\n";
    s += "  'use strict';\n";
    s += "  const REQUEST = " + js_string(kRequestEvent) + ";\n";
    s += "  const REPLY = " + js_string(kReplyEvent) + ";\n";
    s += "  const HELLO = " + js_string(kRelayHelloEvent) + ";\n";
    s += "  const READY = " + js_string(kRelayReadyEvent) + ";\n";
    // Without the message handler the relay returns at once. It never sends READY, so the page
    // world keeps its requests held.
    s += "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[" +
         js_string(kIpcHandler) + "];\n";
    // A detail that is not a string, or is not JSON, is dropped. A failed post is answered with
    // the request's own id, so the page settles the right promise. READY goes out at start and
    // again on each HELLO, which covers either order of the two scripts.
    s += R"JS(  if (!handler) return;
  window.addEventListener(REQUEST, function (e) {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    let id = null;
    try { id = JSON.parse(detail).id; } catch (_) { return; }
    const answer = function (text) {
      window.dispatchEvent(new CustomEvent(REPLY, { detail: text }));
    };
    handler.postMessage(JSON.stringify({ request: detail, origin: location.origin })).then(
      function (reply) { answer(String(reply)); },
      function (err) { answer(JSON.stringify({ id: id, ok: false, error: String(err && err.message || err) })); });
  });
  window.addEventListener(HELLO, function () { window.dispatchEvent(new CustomEvent(READY)); });
  window.dispatchEvent(new CustomEvent(READY));
})();
)JS";
    return s;
}

std::string deliver_script(std::string_view event, const std::string& payload_json) {
    // The guard turns this into a no-op in a document without the page script. payload_json is
    // placed as it stands, so it must already be JSON text.
    return "window.__OVRA_IPC__ && window.__OVRA_IPC__.__deliver(" + js_string(event) + ", " + payload_json + ");";
}

}  // namespace ovra::shell::page_api
