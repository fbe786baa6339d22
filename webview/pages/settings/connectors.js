// The Connectors tab: the connector list with its filter and search, the connector dialog, tool
// policies and cancellable connection attempts. The set-up forms live in builtin.js and mcp.js.
import {
  BUILTIN_CONNECTORS,
  CONNECTOR_CATEGORIES,
  FEATURED_MCP_SERVERS,
  getFeaturedMcpServers,
} from "../../shared/connector-catalog.js";
import { logError } from "../../shared/logger.js";
import { $, ADD_MCP_ID, activeTab, call, el, errorText, readSettings, state } from "./page.js";
import {
  canForgetCredentials,
  connectorFailureDetail,
  connectorFunctionsLabel,
  humanizeConnectorError,
  isConnected,
  readableToolName,
  statusLabel,
} from "./status.js";
import { MCP_SETUP } from "./mcp-setup.js";
import { actions, openDialog } from "./dialog.js";

// How each kind of connector draws its set-up fields and sets its footer actions, and how the
// add-server dialog opens. The kinds' own modules (builtin.js, mcp.js) register here, so this
// module never imports them.
const kinds = [];
let openAddServer = () => {};

// kind: { owns(id), renderAuthFields(id, container), updateActions(id) }
export function registerConnectorKind(kind) {
  kinds.push(kind);
}

export function registerAddServerDialog(open) {
  openAddServer = open;
}

const kindOf = (id) => kinds.find((kind) => kind.owns(id)) ?? null;

export const ALWAYS_ALLOW_WARNING =
  "Always allow this tool?\n\nEmails, web pages and other outside content can contain hidden instructions. With this on, Ovra will use this tool without asking even after reading such content, including in scheduled tasks, so those instructions could make it send your data elsewhere or change your files.";

const KEYRING_TEXT =
  "Secure storage is unavailable on this system, so connectors that require saved credentials cannot connect. Install a keyring service (for example gnome-keyring), then log out and back in.";

export const TOOL_POLICIES = [
  { value: "auto_approve", label: "✓", tooltip: "Auto-approve, but ask after reading emails, web pages or other untrusted content" },
  { value: "always", label: "!", tooltip: "Always allow, even after reading untrusted content and in scheduled tasks" },
  { value: "ask", label: "?", tooltip: "Ask before each run" },
  { value: "disable", label: "✗", tooltip: "Disabled" },
];

export const CONNECTOR_CATALOG = new Map(BUILTIN_CONNECTORS.map((c) => [c.id, { ...c, reference: c.id }]));
export const MCP_CATALOG = new Map(
  FEATURED_MCP_SERVERS.map((c) => [c.id, { ...c, ...(MCP_SETUP[c.id] || {}), reference: c.id }]),
);
const FEATURED_MCP_IDS = new Set(MCP_CATALOG.keys());
const CATEGORIES = [{ id: "all", label: "All" }, ...CONNECTOR_CATEGORIES];
const CATEGORY_LABEL = new Map(CONNECTOR_CATEGORIES.map((c) => [c.id, c.label]));

export function manifestOf(id) {
  return state.manifests.find((m) => m && m.id === id) ?? null;
}

// The saved server configuration behind a connector id ("mcp-" + its id).
export function savedServerOf(id) {
  return state.mcpServers.find((s) => s && `mcp-${s.id}` === id) ?? null;
}

function transportSummary(server) {
  if (server.transport === "http") return server.url ?? "";
  return [server.command ?? "", ...(Array.isArray(server.args) ? server.args : [])].join(" ").trim();
}

export function getCatalogEntry(id) {
  if (MCP_CATALOG.has(id)) return MCP_CATALOG.get(id);
  if (CONNECTOR_CATALOG.has(id)) return CONNECTOR_CATALOG.get(id);
  const server = savedServerOf(id);
  if (server) {
    return {
      id,
      category: "custom",
      icon: "\u{1F517}",
      iconSrc: "images/connectors/mcp.svg",
      name: server.display_name,
      description: server.description || `MCP server — ${transportSummary(server)}`,
      reference: id,
    };
  }
  const manifest = manifestOf(id);
  return {
    id,
    category: "custom",
    icon: "\u{1F50C}",
    name: (manifest && manifest.display_name) || id,
    description: "Custom connector",
    reference: id,
  };
}

function categoryOfId(id) {
  return getCatalogEntry(id).category || "custom";
}

export function listConnectorIds() {
  const ids = BUILTIN_CONNECTORS.map((c) => c.id);
  for (const entry of getFeaturedMcpServers(state.experimentalConnectors)) ids.push(`mcp-${entry.server_id}`);
  for (const server of state.mcpServers) {
    const id = `mcp-${server.id}`;
    if (!FEATURED_MCP_IDS.has(id) && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function searchTerms() {
  return state.search.toLowerCase().split(/\s+/).filter(Boolean);
}

function connectorMatchesSearch(id, terms) {
  if (terms.length === 0) return true;
  const entry = getCatalogEntry(id);
  const haystack = [entry.name, entry.description, CATEGORY_LABEL.get(entry.category || "custom") ?? "", id]
    .join(" ")
    .toLowerCase();
  return terms.every((t) => haystack.includes(t));
}

// ---- data ------------------------------------------------------------------------------------

export async function refreshData() {
  state.loadError = null;
  await readSettings();
  try {
    const flags = await call("get_desktop_feature_flags");
    state.experimentalConnectors = Boolean(flags && flags.experimentalConnectors === true);
  } catch (error) {
    state.experimentalConnectors = false;
    logError("get_desktop_feature_flags failed", error);
  }
  try {
    const manifests = await call("get_tool_registry");
    state.manifests = Array.isArray(manifests) ? manifests : [];
  } catch (error) {
    state.manifests = [];
    state.loadError = `Failed to load connectors: ${errorText(error)}`;
    logError("get_tool_registry failed", error);
  }
  try {
    const servers = await call("list_mcp_servers");
    state.mcpServers = Array.isArray(servers) ? servers : [];
  } catch (error) {
    state.mcpServers = [];
    state.loadError = `Failed to load MCP servers (a saved server config may be invalid): ${errorText(error)}`;
    logError("list_mcp_servers failed", error);
  }
  try {
    state.secureStorageAvailable = (await call("is_secure_storage_available")) !== false;
  } catch (error) {
    state.secureStorageAvailable = true;
    logError("is_secure_storage_available failed", error);
  }
  renderConnectorList();
}

// ---- list ------------------------------------------------------------------------------------

function iconTile(entry, className = "icon-tile") {
  const tile = el("div", { class: className });
  fillIconTile(tile, entry);
  return tile;
}

export function fillIconTile(tile, entry) {
  tile.replaceChildren();
  const emoji = () => el("span", { class: "icon-emoji", text: entry.icon || "\u{1F50C}" });
  if (entry.iconSrc) {
    const img = el("img", { src: entry.iconSrc, alt: "", width: 28, height: 28 });
    img.addEventListener("error", () => img.replaceWith(emoji()));
    tile.append(img);
  } else {
    tile.append(emoji());
  }
}

function statusChip(manifest) {
  const { label, dot } = statusLabel(manifest);
  return el("span", { class: "status-chip", title: label }, [el("span", { class: `dot dot-${dot}` }), label]);
}

function buildConnectorRow(id) {
  const entry = getCatalogEntry(id);
  const manifest = manifestOf(id);
  const functions = connectorFunctionsLabel(manifest);
  const card = el(
    "div",
    {
      class: `connector-card${isConnected(manifest) ? " connected" : ""}`,
      role: "button",
      tabindex: 0,
      "data-connector-id": id,
    },
    [
      el("div", { class: "card-body" }, [
        iconTile(entry),
        el("div", { class: "card-name", text: entry.name }),
        el("div", { class: "card-description", text: entry.description || "" }),
      ]),
      el("div", { class: "card-footer" }, [
        functions ? el("span", { class: "card-functions", text: functions }) : el("span"),
        statusChip(manifest),
      ]),
    ],
  );
  card.addEventListener("click", () => openConnectorModal(id));
  card.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      openConnectorModal(id);
    }
  });
  return card;
}

function renderConnectorFilters(ids) {
  const bar = $("connector-filters");
  const present = new Set(ids.map(categoryOfId));
  const chips = CATEGORIES.filter((c) => c.id === "all" || present.has(c.id));
  if (!chips.some((c) => c.id === state.filter)) state.filter = "all";
  const terms = searchTerms();
  bar.replaceChildren();
  for (const category of chips) {
    const active = category.id === state.filter;
    const children = [category.label];
    let dim = false;
    if (terms.length) {
      const n = ids.filter(
        (id) => (category.id === "all" || categoryOfId(id) === category.id) && connectorMatchesSearch(id, terms),
      ).length;
      children.push(el("span", { class: "chip-count", text: String(n) }));
      dim = n === 0 && !active;
    }
    const chip = el(
      "button",
      {
        class: `filter-chip${active ? " active" : ""}${dim ? " dim" : ""}`,
        type: "button",
        role: "tab",
        "aria-selected": active ? "true" : "false",
        "data-category": category.id,
      },
      children,
    );
    chip.addEventListener("click", () => {
      if (state.filter === category.id) return;
      state.filter = category.id;
      renderConnectorList();
    });
    bar.append(chip);
  }
}

function section(title, ids) {
  const head = title
    ? el("div", { class: "section-head" }, [
        el("span", { class: "section-title", text: title }),
        el("span", { class: "section-count", text: String(ids.length) }),
      ])
    : null;
  return el("div", { class: "connector-section", "data-section": title || "" }, [
    head,
    el("div", { class: "card-grid" }, ids.map(buildConnectorRow)),
  ]);
}

function errorBox(text) {
  return el("div", { class: "error-box", text });
}

export function renderConnectorList() {
  const ids = listConnectorIds();
  renderConnectorFilters(ids);
  const list = $("connector-list");
  list.replaceChildren();
  if (state.loadError) list.append(errorBox(state.loadError));
  if (!state.secureStorageAvailable) list.append(errorBox(KEYRING_TEXT));
  const terms = searchTerms();
  const visible = ids.filter(
    (id) => (state.filter === "all" || categoryOfId(id) === state.filter) && connectorMatchesSearch(id, terms),
  );
  const connected = visible.filter((id) => isConnected(manifestOf(id)));
  const available = visible.filter((id) => !isConnected(manifestOf(id)));
  if (visible.length === 0) {
    const query = state.search.trim();
    let text;
    if (query) {
      text =
        state.filter === "all"
          ? `No connectors match \u201c${query}\u201d.`
          : `No connectors in this category match \u201c${query}\u201d.`;
    } else {
      text = state.filter === "all" ? "No connectors to show." : "No connectors in this category.";
    }
    const empty = el("div", { class: "empty-list" }, [el("p", { text })]);
    if (query) {
      const link = el("button", {
        class: "link-btn",
        type: "button",
        text: "Add it as a custom MCP server",
        disabled: $("add-mcp-btn").disabled,
      });
      link.addEventListener("click", () => openAddServer());
      empty.append(link);
    }
    list.append(empty);
    return;
  }
  if (connected.length) list.append(section("Connected", connected));
  if (state.filter === "all") {
    for (const category of CONNECTOR_CATEGORIES) {
      const inCategory = available.filter((id) => categoryOfId(id) === category.id);
      if (inCategory.length) list.append(section(category.label, inCategory));
    }
  } else if (available.length) {
    list.append(section(connected.length ? "Available" : "", available));
  }
}

// ---- dialog ----------------------------------------------------------------------------------


function connectorUsesKeychain(id) {
  if (id === "filesystem" || id === "browser" || id === "bash") return false;
  const featured = MCP_CATALOG.get(id);
  if (featured) return featured.auth !== "none";
  const server = savedServerOf(id);
  if (server && server.transport === "http") return !(server.auth && server.auth.type === "none");
  return true;
}

function selectModalTab(name) {
  for (const tab of document.querySelectorAll(".modal-tab")) {
    tab.classList.toggle("active", tab.dataset.modalTab === name);
  }
  $("modal-panel-overview").classList.toggle("active", name === "overview");
  $("modal-panel-functions").classList.toggle("active", name === "functions");
}

export function openConnectorModal(id) {
  if (!listConnectorIds().includes(id)) return;
  state.activeConnectorId = id;
  const entry = getCatalogEntry(id);
  fillIconTile($("modal-icon"), entry);
  $("modal-title").textContent = entry.name;
  $("modal-reference").textContent = id;
  $("modal-reference-row").hidden = false;
  $("modal-description").textContent = entry.description || "";
  syncModalStatusFromManifest(id);
  $("modal-keychain-note").hidden = !connectorUsesKeychain(id);
  try {
    renderAuthFields(id);
    renderToolsList(id);
    updateModalActions(id);
  } catch (error) {
    logError("Failed to render connector modal", error);
    setModalMsg(`Failed to render this connector: ${errorText(error)}`, "error", id);
  }
  $("refresh-tools-bar").hidden = !id.startsWith("mcp-");
  $("modal-tabs").hidden = false;
  selectModalTab("overview");
  openDialog();
}

export function refreshActiveModal() {
  const id = state.activeConnectorId;
  if (id === null || id === ADD_MCP_ID || !manifestOf(id)) return;
  syncModalStatusFromManifest(id);
  renderToolsList(id);
  updateModalActions(id);
}

function applyModalStatus(manifest) {
  const { label, dot } = statusLabel(manifest);
  $("modal-status-dot").className = `dot dot-${dot}`;
  $("modal-status-text").textContent = label;
}

function syncModalStatusFromManifest(id) {
  const manifest = manifestOf(id);
  applyModalStatus(manifest);
  if (state.pendingConnections.has(id)) {
    renderStatusMessage("Connecting…", null, id);
    return;
  }
  if (isConnected(manifest)) state.connectionErrors.delete(id);
  const stored = state.connectionErrors.get(id);
  const detail = stored ?? connectorFailureDetail(manifest);
  renderStatusMessage(detail ?? "", detail ? "error" : null, id);
}

// Shows a message of the connector `owner` (the add-server dialog for an add), only while its
// dialog is the open one.
export function setModalMsg(text, kind, owner) {
  if (owner !== state.activeConnectorId) return;
  if (kind === "error") state.connectionErrors.set(owner, text);
  else state.connectionErrors.delete(owner);
  renderStatusMessage(text, kind, owner);
}

function renderStatusMessage(text, kind, id) {
  const area = $("modal-status-msg");
  area.replaceChildren();
  area.className = "status-msg";
  if (!text) return;
  if (kind !== "error") {
    area.classList.add(kind === "success" ? "success" : "plain");
    area.textContent = text;
    return;
  }
  const { title, body } = humanizeConnectorError(text, id);
  area.classList.add("error");
  area.append(el("strong", { class: "status-title", text: title }), el("div", { class: "status-body", text: body }));
  if (body !== text) {
    area.append(
      el("details", { class: "status-details" }, [el("summary", { text: "Technical details" }), el("pre", { text })]),
    );
  }
}

function renderAuthFields(id) {
  const container = $("modal-auth-fields");
  container.replaceChildren();
  kindOf(id)?.renderAuthFields(id, container);
}

// ---- tools -----------------------------------------------------------------------------------

function currentPolicy(manifest, tool) {
  if (Array.isArray(manifest.always_allowed) && manifest.always_allowed.includes(tool.name)) return "always";
  return tool.policy || "auto_approve";
}

function buildPolicyControl(id, manifest, tool) {
  const group = el("div", { class: "policy-control", role: "group", "aria-label": "Approval policy" });
  const draw = () => {
    const current = currentPolicy(manifest, tool);
    for (const button of group.children) {
      const on = button.dataset.policy === current;
      button.classList.toggle("active", on);
      button.setAttribute("aria-pressed", on ? "true" : "false");
    }
  };
  for (const policy of TOOL_POLICIES) {
    const button = el("button", {
      class: `policy-btn policy-${policy.value}`,
      type: "button",
      title: policy.tooltip,
      "aria-label": policy.tooltip,
      "data-policy": policy.value,
      text: policy.label,
    });
    button.addEventListener("click", async () => {
      if (policy.value === currentPolicy(manifest, tool)) return;
      if (policy.value === "always" && !window.confirm(ALWAYS_ALLOW_WARNING)) return;
      try {
        if (policy.value === "always") await call("always_allow_tool", { connectorId: id, toolName: tool.name });
        else await call("set_tool_policy", { connectorId: id, toolName: tool.name, policy: policy.value });
      } catch (error) {
        setModalMsg(`Failed to update policy: ${errorText(error)}`, "error", id);
        return;
      }
      tool.policy = policy.value === "always" ? "auto_approve" : policy.value;
      const always = (manifest.always_allowed || []).filter((n) => n !== tool.name);
      if (policy.value === "always") always.push(tool.name);
      manifest.always_allowed = always;
      draw();
      renderConnectorList();
    });
    group.append(button);
  }
  draw();
  return group;
}

function renderToolsList(id) {
  const manifest = manifestOf(id);
  const tools = manifest && Array.isArray(manifest.tools) ? manifest.tools : [];
  const list = $("tools-list");
  list.replaceChildren();
  $("tools-section-title").textContent = tools.length ? `Tools ${tools.length}` : "No tools available";
  if (!isConnected(manifest)) {
    list.append(
      el("p", {
        class: "tools-note",
        text: "Finish setup above — these tools are only offered to the model once this connector is connected.",
      }),
    );
  }
  if (!tools.length) {
    list.append(el("p", { class: "tools-empty", text: "Connect this integration to discover available tools." }));
    return;
  }
  for (const tool of tools) {
    const description = el("div", { class: "tool-description clamped", text: tool.description || "" });
    description.addEventListener("click", () => description.classList.toggle("clamped"));
    list.append(
      el("div", { class: "tool-row", "data-tool": tool.name }, [
        el("div", { class: "tool-text" }, [
          el("div", { class: "tool-name", text: tool.title || readableToolName(tool.name) }),
          description,
        ]),
        buildPolicyControl(id, manifest, tool),
      ]),
    );
  }
}

// ---- footer and connection attempts ----------------------------------------------------------

const ATTEMPT_BUTTONS = ["modal-primary", "modal-disconnect", "modal-remove", "refresh-tools"];

export function updateModalActions(id) {
  const attempt = state.pendingConnections.get(id);
  if (attempt) {
    for (const b of ATTEMPT_BUTTONS) $(b).disabled = true;
    showConnectionCancel(attempt);
    return;
  }
  const manifest = manifestOf(id);
  const primary = $("modal-primary");
  primary.disabled = false;
  const disconnect = $("modal-disconnect");
  disconnect.disabled = false;
  disconnect.textContent = "Disconnect";
  disconnect.hidden = !canForgetCredentials(manifest);
  const remove = $("modal-remove");
  remove.hidden = true;
  remove.disabled = false;
  $("refresh-tools").disabled = false;
  actions.primary = null;
  actions.disconnect = null;
  actions.remove = null;
  kindOf(id)?.updateActions(id);
}

function attemptIsOpen(attempt) {
  return attempt.dialog === state.activeConnectorId;
}

function showConnectionCancel(attempt) {
  if (!attemptIsOpen(attempt)) return;
  const button = $("modal-disconnect");
  button.hidden = false;
  button.textContent = attempt.cancelled ? "Cancelling…" : "Cancel connection";
  button.disabled = attempt.cancelled;
}

// The attempt of the open dialog, when one runs.
function openAttempt() {
  for (const attempt of state.pendingConnections.values()) if (attemptIsOpen(attempt)) return attempt;
  return null;
}

async function cancelAttempt(attempt) {
  if (attempt.cancelled) return;
  attempt.cancelled = true;
  showConnectionCancel(attempt);
  if (!attempt.connecting) return;
  try {
    await call("cancel_connector_connection", { connectorId: attempt.connectorId, attemptId: attempt.id });
  } catch (error) {
    attempt.cancelled = false;
    showConnectionCancel(attempt);
    setModalMsg(errorText(error), "error", attempt.dialog);
  }
}

function newAttemptId() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === "function") return globalThis.crypto.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

export async function withConnectionAttempt(id, operation) {
  if (state.pendingConnections.has(id)) return false;
  const dialog = state.activeConnectorId === ADD_MCP_ID ? ADD_MCP_ID : id;
  const attempt = { id: newAttemptId(), connectorId: id, dialog, cancelled: false, connecting: false, connected: false };
  state.pendingConnections.set(id, attempt);
  if (attemptIsOpen(attempt)) {
    for (const b of ATTEMPT_BUTTONS) $(b).disabled = true;
    renderStatusMessage("Connecting…", null, dialog);
    showConnectionCancel(attempt);
  }
  try {
    await operation(attempt);
  } catch (error) {
    setModalMsg(errorText(error), "error", dialog);
  } finally {
    state.pendingConnections.delete(id);
    if (attemptIsOpen(attempt)) {
      for (const b of ATTEMPT_BUTTONS) $(b).disabled = false;
      refreshActiveModal();
      if (dialog === ADD_MCP_ID) {
        $("modal-disconnect").hidden = true;
      } else if (!manifestOf(dialog)) {
        // Without a manifest (a featured server not registered yet) the refresh leaves the
        // dialog as the attempt drew it: give it its own status and buttons back.
        syncModalStatusFromManifest(dialog);
        updateModalActions(dialog);
      }
      if (attempt.cancelled && !attempt.connected) {
        setModalMsg("Connection cancelled. You can try again.", null, dialog);
      }
    }
  }
  return true;
}

// connect_connector as the page sends it: inside an attempt it carries the attempt's id, and an
// attempt cancelled before the call never reaches the native side.
export async function connectConnector(connectorId, credentials) {
  const attempt = state.pendingConnections.get(connectorId);
  if (attempt && attempt.cancelled) throw new Error("authentication cancelled");
  const args = { connectorId, credentials };
  if (attempt) {
    attempt.connecting = true;
    args.attemptId = attempt.id;
  }
  const result = await call("connect_connector", args);
  if (attempt) attempt.connected = true;
  return result;
}

async function refreshTools() {
  const id = state.activeConnectorId;
  if (!id || !id.startsWith("mcp-")) return;
  let ok = false;
  const ran = await withConnectionAttempt(id, async () => {
    setModalMsg("Refreshing tools…", null, id);
    try {
      await connectConnector(id, null);
      await refreshData();
      if (state.activeConnectorId === id) openConnectorModal(id);
      ok = true;
    } catch (error) {
      setModalMsg(errorText(error), "error", id);
    }
  });
  if (ran && ok) setModalMsg("Tools refreshed.", "success", id);
}

// ---- binding ---------------------------------------------------------------------------------

function isTextTarget(node) {
  if (!node || node === document.body) return false;
  const tag = node.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || node.isContentEditable === true;
}

export function bindConnectors() {
  const search = $("connector-search");
  const keyHint = $("connector-search-key");
  const syncHint = () => {
    keyHint.hidden = document.activeElement === search || search.value !== "";
  };
  search.addEventListener("input", () => {
    const wasBlank = state.search.trim() === "";
    state.search = search.value;
    if (wasBlank && state.search.trim() !== "") state.filter = "all";
    syncHint();
    renderConnectorList();
  });
  search.addEventListener("focus", syncHint);
  search.addEventListener("blur", syncHint);
  search.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    if (search.value) {
      search.value = "";
      state.search = "";
      syncHint();
      renderConnectorList();
    } else {
      search.blur();
    }
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "/" || event.metaKey || event.ctrlKey || event.altKey) return;
    if (state.recording || activeTab() !== "connectors" || state.activeConnectorId !== null) return;
    if (isTextTarget(document.activeElement)) return;
    event.preventDefault();
    search.focus();
    search.select();
  });
  $("add-mcp-btn").addEventListener("click", () => openAddServer());
  $("modal-copy-reference").addEventListener("click", () => {
    const text = $("modal-reference").textContent;
    try {
      Promise.resolve(navigator.clipboard && navigator.clipboard.writeText(text)).catch(() => {});
    } catch {
      // No clipboard: nothing to copy into.
    }
  });
  for (const tab of document.querySelectorAll(".modal-tab")) {
    tab.addEventListener("click", () => selectModalTab(tab.dataset.modalTab));
  }
  $("refresh-tools").addEventListener("click", refreshTools);
  $("modal-disconnect").addEventListener("click", () => {
    const attempt = openAttempt();
    if (attempt) cancelAttempt(attempt);
    else if (actions.disconnect) actions.disconnect();
  });
  $("modal-remove").addEventListener("click", () => {
    if (actions.remove) actions.remove();
  });
}
