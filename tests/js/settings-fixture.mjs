// The settings page in jsdom over a small stand-in of the native side: settings, the tool
// registry and MCP servers live in plain objects the test sets up; every command is recorded.
import { fakeShell, pageWindow, run } from "./helpers.mjs";

export const connectedManifest = (id, tools = [], extra = {}) => ({
  id,
  display_name: id,
  status: { state: "ready" },
  activity: null,
  readiness: { state: "ready" },
  capabilities: { credentials: true, session: false },
  auth: { type: "none", config: {} },
  tools,
  always_allowed: [],
  ...extra,
});

export const notReadyManifest = (id, reason, extra = {}) => ({
  ...connectedManifest(id),
  status: { state: "not_ready", reason },
  readiness: { state: "blocked", reason },
  ...extra,
});

// A promise the test settles by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export async function settingsPage({
  settings = { search_shortcut: "Ctrl+L", search_shortcut_enabled: true, launch_at_startup: false, settings_hotkey_enabled: true },
  signedIn = true,
  manifests = [],
  servers = [],
  flags = { experimentalConnectors: false },
  pendingTab = null,
  handlers = {},
  confirm = () => true,
  userAgent,
} = {}) {
  const native = { settings, manifests, servers, pendingTab };
  const defaults = {
    get_app_settings: () => native.settings,
    save_app_settings: (args) => {
      native.settings = JSON.parse(JSON.stringify(args.settings));
      return null;
    },
    is_account_signed_in: () => signedIn,
    take_pending_settings_tab: () => {
      const t = native.pendingTab;
      native.pendingTab = null;
      return t;
    },
    get_desktop_feature_flags: () => flags,
    get_tool_registry: () => native.manifests,
    list_mcp_servers: () => native.servers,
    is_secure_storage_available: () => true,
  };
  const shell = fakeShell((command, args) => {
    const handler = handlers[command] ?? defaults[command];
    return handler ? handler(args, native) : null;
  });
  const window = pageWindow({ page: "settings.html", shell });
  if (userAgent) Object.defineProperty(window.navigator, "userAgent", { value: userAgent, configurable: true });
  const dialogs = { confirms: [], alerts: [] };
  window.confirm = (text) => {
    dialogs.confirms.push(text);
    return confirm(text);
  };
  window.alert = (text) => dialogs.alerts.push(text);
  await run(window, "pages/settings.js");
  const page = {
    window,
    document: window.document,
    shell,
    native,
    dialogs,
    $: (id) => window.document.getElementById(id),
    async idle() {
      for (let i = 0; i < 40; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    },
    async click(target) {
      const node = typeof target === "string" ? page.$(target) : target;
      node.click();
      await page.idle();
    },
    async key(key, init = {}, target = window.document.activeElement || window.document.body) {
      target.dispatchEvent(new window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
      await page.idle();
    },
    async type(id, text) {
      const input = page.$(id);
      input.value = text;
      input.dispatchEvent(new window.Event("input", { bubbles: true }));
      await page.idle();
    },
    async choose(id, value) {
      const input = page.$(id);
      if (input.type === "checkbox") input.checked = value;
      else input.value = value;
      input.dispatchEvent(new window.Event("change", { bubbles: true }));
      await page.idle();
    },
    card: (id) => window.document.querySelector(`[data-connector-id="${id}"]`),
    chip: (id) => page.card(id)?.querySelector(".status-chip")?.textContent ?? null,
    listedIds: () => [...window.document.querySelectorAll("[data-connector-id]")].map((n) => n.dataset.connectorId),
    sections: () =>
      [...window.document.querySelectorAll(".connector-section")].map((s) => ({
        title: s.dataset.section,
        ids: [...s.querySelectorAll("[data-connector-id]")].map((n) => n.dataset.connectorId),
      })),
    message: () => {
      const area = page.$("modal-status-msg");
      return {
        kind: area.classList.contains("error") ? "error" : area.classList.contains("success") ? "success" : "plain",
        title: area.querySelector(".status-title")?.textContent ?? null,
        body: area.querySelector(".status-body")?.textContent ?? null,
        details: area.querySelector(".status-details pre")?.textContent ?? null,
        text: area.textContent,
      };
    },
    modalOpen: () => !page.$("connector-modal-backdrop").hidden,
    async openConnector(id) {
      await page.click(page.$("tab-connectors") && window.document.querySelector('.nav-btn[data-tab="connectors"]'));
      await page.click(page.card(id));
    },
    activeTab: () => window.document.querySelector(".nav-btn.active")?.dataset.tab,
  };
  await page.idle();
  return page;
}
