// What every part of the settings page shares: the page state, the command call and the small
// DOM helpers. One script thread runs all of it.
import { logError } from "../../shared/logger.js";
import { ipcObject, pageApiObject } from "../../shared/shell.js";

export const state = {
  appSettings: {},
  roots: [],
  writeEnabled: false,
  bashEnabled: false,
  resetInProgress: false,
  signedIn: true,
  manifests: [],
  mcpServers: [],
  experimentalConnectors: false,
  loadError: null,
  secureStorageAvailable: true,
  activeConnectorId: null,
  filter: "all",
  search: "",
  connectionErrors: new Map(),
  pendingConnections: new Map(),
  recording: false,
};

export const ADD_MCP_ID = "__add_mcp__";

// The settings page talks to the shell's internal IPC object only; the page API object is not a
// fallback here, and no call carries a userId (the active account is meant).
export function call(command, args) {
  const ipc = ipcObject();
  if (!ipc || typeof ipc.invoke !== "function") {
    return Promise.reject(new Error("Ovra desktop invoke interface is not available"));
  }
  try {
    return Promise.resolve(args === undefined ? ipc.invoke(command) : ipc.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen(event, handler) {
  const api = pageApiObject();
  if (!api || !api.event || typeof api.event.listen !== "function") return;
  try {
    Promise.resolve(api.event.listen(event, (e) => handler(e ? e.payload : undefined))).catch(() => {});
  } catch {
    // Without live updates the page still works.
  }
}

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export const $ = (id) => document.getElementById(id);

// Builds an element; outside text only ever lands in textContent.
export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "style") node.setAttribute("style", value);
    else if (key === "spellcheck") node.setAttribute("spellcheck", String(value));
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof node[key] !== "function" && !key.startsWith("aria") && !key.startsWith("data"))
      node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of [].concat(children)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

export function show(node, visible) {
  if (node) node.hidden = !visible;
}

// A labelled form field with an optional hint.
export function field(label, control, hint) {
  return el("label", { class: "field" }, [
    el("span", { class: "field-label", text: label }),
    control,
    hint ? el("span", { class: "field-hint", text: hint }) : null,
  ]);
}

export function activeTab() {
  const active = document.querySelector(".nav-btn.active");
  return active ? active.dataset.tab : null;
}

// The device and account settings as the page keeps them.
export async function readSettings() {
  try {
    const settings = await call("get_app_settings");
    state.appSettings = settings && typeof settings === "object" ? settings : {};
  } catch (error) {
    logError("get_app_settings failed", error);
    state.appSettings = {};
  }
  const s = state.appSettings;
  state.roots = Array.isArray(s.filesystem_allowed_roots) ? [...s.filesystem_allowed_roots] : [];
  state.writeEnabled = s.filesystem_write_enabled === true;
  state.bashEnabled = s.bash_enabled === true;
}
