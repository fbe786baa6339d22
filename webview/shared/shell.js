// The window shell's page objects (src/shell/page_api.hpp): its internal IPC object, installed
// in every web view before any page script runs, and the global page API object.

export function ipcObject() {
  return globalThis.__OVRA_IPC__;
}

export function pageApiObject() {
  return globalThis.__OVRA__;
}

// The shell's event subscription: listen(event, handler) → promise of an unlisten function;
// the handler receives {event, payload}. Prefers the global page API object.
export function eventListen() {
  const api = pageApiObject();
  if (api && api.event && typeof api.event.listen === "function") return api.event.listen.bind(api.event);
  const ipc = ipcObject();
  if (ipc && typeof ipc.listen === "function") return ipc.listen.bind(ipc);
  return null;
}

export function hasInvoke() {
  const ipc = ipcObject();
  if (ipc && typeof ipc.invoke === "function") return true;
  const api = pageApiObject();
  return Boolean(api && api.core && typeof api.core.invoke === "function");
}
