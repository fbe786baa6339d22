// The native tool system as the hosted web app's model sees it: function tools, tool calls that
// come back as tool messages, the connector catalog, and thin wrappers around the connector
// commands. Without a native side it talks to the connector gateway instead.
import {
  BUILTIN_CONNECTORS,
  CONNECTOR_CATEGORIES,
  FEATURED_MCP_SERVERS,
  SETTINGS_CONNECTOR_TAB_PREFIX,
  categoryOf,
  getFeaturedMcpServers,
} from "../shared/connector-catalog.js";
import { invokeCommand } from "../shared/invoke.js";
import { logWarn } from "../shared/logger.js";
import { eventListen, ipcObject, pageApiObject } from "../shared/shell.js";
import { BROWSER_ONLY_MANIFEST, browserClientFetch, gatewayFetch } from "./connectors/browser.js";
import {
  CALL_TOOL,
  SEARCH_TOOL,
  buildToolSet,
  clampSummary,
  isSearchTool,
  searchDeferredTools,
} from "./connectors/tool-search.js";
import {
  BROWSER_ALIASES,
  TOOL_ALIASES,
  ensureOpenAIToolShape,
  errorText,
  normalizeParameters,
  normalizeToolCall,
  parseNamespaced,
  serializeBoundedToolError,
  serializeToolResult,
  toFlatApiTool,
  toFlatApiTools,
  toOpenAITool,
  toOpenAITools,
  toolMessage,
} from "./connectors/tool-shapes.js";

const TAG = "[OvraConnectors]";
const MAX_TRACKED_RUNS = 64;
const CONNECTOR_ID = /^[a-z0-9_-]{1,64}$/;

// The commands that act for one account: they carry the page's account id when it is known.
const ACCOUNT_SCOPED_COMMANDS = new Set([
  "get_tool_registry",
  "get_builtin_tools",
  "invoke_tool",
  "register_schedule_execution_context",
  "connect_connector",
  "disconnect_connector",
  "set_connector_enabled",
  "set_tool_policy",
]);

// The build puts the connector icons in as data URIs; a build without them shows none.
const ICONS =
  typeof __OVRA_CONNECTOR_ICONS__ !== "undefined" && __OVRA_CONNECTOR_ICONS__ ? __OVRA_CONNECTOR_ICONS__ : {};
const GATEWAY_BASE = window.OVRA_CONNECTOR_API || "/api/connectors";

const desktop = () => Boolean(ipcObject() || pageApiObject());
const DESKTOP_AT_START = desktop();

let manifests = [];
let featureFlags = { experimentalConnectors: false };
let builtinTools = [];
let nativeTools = [];
let availableTools = [];
let pageToolSet = { deferrable: [], advertised: [] };
let initPromise = null;
const scheduledRuns = new Map();

// --- commands --------------------------------------------------------------------------------

function accountId() {
  try {
    const identity = window.__ovraAccountIdentity;
    const userId = identity && typeof identity.resolve === "function" ? identity.resolve().userId : null;
    return typeof userId === "string" && userId !== "" ? userId : null;
  } catch {
    return null;
  }
}

function withAccount(command, args = {}) {
  if (ACCOUNT_SCOPED_COMMANDS.has(command)) {
    const userId = accountId();
    if (userId) return invokeCommand(command, { ...args, userId });
  }
  return invokeCommand(command, args);
}

const requiresDesktop = (what) => Promise.reject(new Error(`${what} requires Ovra Desktop.`));

// --- lists -----------------------------------------------------------------------------------

function describeManifest(manifest) {
  const id = String(manifest.id);
  const transport = manifest.auth && manifest.auth.type === "mcp_server" ? manifest.auth.transport : null;
  const url =
    transport && typeof transport === "object" && transport.transport === "http" && typeof transport.url === "string"
      ? transport.url
      : undefined;
  return {
    ...manifest,
    category: categoryOf(id),
    server_id: id.startsWith("mcp-") ? id.slice(4) : undefined,
    url,
  };
}

const isEnabled = (manifest) => manifest.enabled !== false;
const isReady = (manifest) => isEnabled(manifest) && manifest.readiness && manifest.readiness.state === "ready";

function namespaceTools(list) {
  const out = [];
  for (const manifest of list) {
    for (const tool of Array.isArray(manifest.tools) ? manifest.tools : []) {
      if (tool.policy === "disable") continue;
      out.push({ ...tool, name: `${manifest.id}__${tool.name}`, connector_id: manifest.id, tool_name: tool.name });
    }
  }
  return out;
}

function catalogEntry(id) {
  return [...BUILTIN_CONNECTORS, ...FEATURED_MCP_SERVERS].find((entry) => entry.id === id);
}

function manifestOf(id) {
  return manifests.find((manifest) => manifest.id === id);
}

function connectorSummary(id) {
  const manifest = manifestOf(id);
  return clampSummary((manifest && manifest.description) || (catalogEntry(id) || {}).description || "");
}

function describeConnector(id) {
  const manifest = manifestOf(id);
  return { displayName: (manifest && manifest.display_name) || id, summary: connectorSummary(id) };
}

function toolSetOf(available) {
  return buildToolSet(available, {
    desktop: desktop(),
    builtinNames: new Set(builtinTools.map((tool) => tool.name)),
    describe: describeConnector,
  });
}

// The page's own tool set, or that of a recorded scheduled run. The run's limits here only
// shape what the model is offered; the native side enforces them on every call.
function toolSetFor(scheduleContext) {
  if (scheduleContext === undefined || scheduleContext === null) return pageToolSet;
  const run = scheduledRuns.get(scheduleContext.runId);
  if (!run) return { deferrable: [], advertised: [] };
  return toolSetOf(
    availableTools.filter(
      (tool) =>
        run.connectors.has(tool.connector_id) && (!run.readOnly.has(tool.connector_id) || tool.read_only === true),
    ),
  );
}

function rebuildLists() {
  const builtin = builtinTools.slice();
  nativeTools = [...namespaceTools(manifests.filter(isEnabled)), ...builtin];
  availableTools = [...namespaceTools(manifests.filter(isReady)), ...builtin];
  pageToolSet = toolSetOf(availableTools);
}

function dispatch(name, detail) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

async function loadRegistry() {
  if (desktop()) {
    const registry = await withAccount("get_tool_registry");
    try {
      const flags = await invokeCommand("get_desktop_feature_flags");
      featureFlags = { experimentalConnectors: Boolean(flags && flags.experimentalConnectors === true) };
    } catch {
      featureFlags = { experimentalConnectors: false };
    }
    manifests = (Array.isArray(registry) ? registry : []).map(describeManifest);
    const builtin = await withAccount("get_builtin_tools");
    builtinTools = (Array.isArray(builtin) ? builtin : []).map((tool) => ({ ...tool, ...parseNamespaced(tool.name) }));
  } else {
    builtinTools = [];
    const registry = await gatewayFetch(GATEWAY_BASE, "/registry");
    manifests = (registry === null ? [BROWSER_ONLY_MANIFEST] : Array.isArray(registry) ? registry : []).map(
      describeManifest,
    );
  }
  rebuildLists();
  const detail = { manifests, nativeTools, availableTools, openaiTools: pageToolSet.advertised };
  dispatch("ovra:connectors-ready", detail);
  dispatch("ovra:tools-changed", detail);
  return manifests;
}

// --- native events ---------------------------------------------------------------------------

const present = (value) => value !== undefined && value !== null;
const nonEmpty = (value) => typeof value === "string" && value !== "";

function reloadQuietly() {
  loadRegistry().catch(() => {});
}

function onTelemetry(event) {
  const payload = event && event.payload;
  if (!payload || typeof payload !== "object") return;
  if (payload.action !== "added" && payload.action !== "removed") return;
  if (payload.kind !== "catalog" && payload.kind !== "mcp") return;
  dispatch(payload.action === "added" ? "ovra:connector-added" : "ovra:connector-removed", { kind: payload.kind });
}

function onApprovalRequest(event) {
  const payload = (event && event.payload) || {};
  const detail = {
    requestId: payload.request_id,
    connectorId: payload.connector_id,
    toolName: payload.tool_name,
    input: payload.input,
  };
  if (present(payload.reason)) detail.reason = payload.reason;
  if (nonEmpty(payload.conversation_id)) detail.conversationId = payload.conversation_id;
  dispatch("ovra:tool-approval-request", detail);
}

function onApprovalResolved(event) {
  const payload = (event && event.payload) || {};
  const detail = { requestId: payload.request_id, approved: payload.approved };
  if (nonEmpty(payload.conversation_id)) detail.conversationId = payload.conversation_id;
  dispatch("ovra:tool-approval-resolved", detail);
}

async function init() {
  await loadRegistry();
  if (!desktop()) return;
  const listen = eventListen();
  if (!listen) return;
  await listen("connector:changed", reloadQuietly);
  await listen("connectors:changed", reloadQuietly);
  await listen("telemetry:connector", onTelemetry);
  await listen("tool:approval_request", onApprovalRequest);
  await listen("tool:approval_resolved", onApprovalResolved);
}

function ensureInit() {
  if (!initPromise) {
    initPromise = init().catch((error) => {
      initPromise = null;
      logWarn(`${TAG} init failed:`, error);
      throw error;
    });
    // Callers see the rejection; the page's console is spared an unhandled one.
    initPromise.catch(() => {});
  }
  return initPromise;
}

// --- running tools ---------------------------------------------------------------------------

function isAvailableTool(name) {
  const mapped = BROWSER_ALIASES.get(name) || name;
  if (desktop() && isSearchTool(mapped)) return true;
  return availableTools.some((tool) => tool.name === mapped);
}

function isNativeTool(name) {
  if (desktop() && isSearchTool(name)) return true;
  return nativeTools.some((tool) => tool.name === name);
}

async function dispatchNativeTool(name, input, scheduleContext, fileTransport = false, options = {}) {
  const canonical = TOOL_ALIASES.get(name) || name;
  const at = canonical.indexOf("__");
  if (at < 0) throw new Error(`Invalid native tool name: ${name}`);
  const connectorId = canonical.slice(0, at);
  const toolName = canonical.slice(at + 2);
  const hasSchedule = present(scheduleContext);
  if (desktop()) {
    const args = { connectorId, toolName, input, fileTransport };
    if (hasSchedule) args.scheduleContext = scheduleContext;
    if (options && nonEmpty(options.conversationId)) args.conversationId = options.conversationId;
    return withAccount("invoke_tool", args);
  }
  if (hasSchedule) throw new Error("Scheduled tool execution requires Ovra Desktop.");
  const answer = await gatewayFetch(GATEWAY_BASE, "/invoke", {
    method: "POST",
    body: JSON.stringify({ connector_id: connectorId, tool_name: toolName, input }),
  });
  if (answer !== null) return answer;
  if (canonical === "browser__fetch") return browserClientFetch(input);
  throw new Error(
    `Connector "${connectorId}" is not available in the browser. Use Ovra Desktop or connect via the Ovra web settings.`,
  );
}

async function executeToolCall(toolCall, scheduleContext, options) {
  const call = normalizeToolCall(toolCall);
  if (desktop() && isSearchTool(call.name)) return executeToolSearchCall(call, scheduleContext, options);
  if (!isAvailableTool(call.name)) {
    const error = `Native tool "${call.name}" is not available (connector may need setup)`;
    return toolMessage(call.id, call.name, JSON.stringify({ error }), true);
  }
  try {
    const answer = await dispatchNativeTool(call.name, call.arguments, scheduleContext, true, options);
    let result = answer;
    let transfer = false;
    if (desktop()) {
      result = answer && typeof answer === "object" ? answer.value : answer;
      transfer = Boolean(answer && answer.file_transport === true);
    }
    if (transfer) return { ...toolMessage(call.id, call.name, "[File conversion pending]"), fileTransfer: result };
    return toolMessage(call.id, call.name, serializeToolResult(result));
  } catch (error) {
    return toolMessage(call.id, call.name, serializeBoundedToolError(errorText(error)), true);
  }
}

async function executeToolCalls(toolCalls, scheduleContext, options) {
  if (!Array.isArray(toolCalls) || toolCalls.length === 0) return [];
  return Promise.all(toolCalls.map((call) => executeToolCall(call, scheduleContext, options)));
}

async function executeToolSearchCall(call, scheduleContext, options) {
  const { deferrable } = toolSetFor(scheduleContext);
  if (call.name === SEARCH_TOOL) {
    const displayNameOf = (id) => {
      const manifest = manifestOf(id);
      return (manifest && manifest.display_name) || "";
    };
    return toolMessage(call.id, call.name, JSON.stringify(searchDeferredTools(call.arguments, deferrable, displayNameOf)));
  }
  const args = call.arguments !== null && typeof call.arguments === "object" ? call.arguments : {};
  let name = typeof args.name === "string" ? args.name : "";
  if (name !== "" && !isAvailableTool(name)) {
    const owners = deferrable.filter((tool) => tool.tool_name === name);
    if (owners.length === 1) name = owners[0].name;
  }
  if (name === "" || isSearchTool(name)) {
    const error = "Pass the name of a tool returned by tool_search__search_tools.";
    return toolMessage(call.id, CALL_TOOL, JSON.stringify({ error }), true);
  }
  const inner = { id: call.id, function: { name, arguments: args.arguments ?? {} } };
  const message = await executeToolCall(inner, scheduleContext, options);
  return { ...message, name: CALL_TOOL };
}

async function registerScheduleExecutionContext(input) {
  if (!desktop()) throw new Error("Scheduled tool execution requires Ovra Desktop.");
  const request = { ...(input || {}) };
  const answer = await withAccount("register_schedule_execution_context", request);
  const runId = answer && answer.runId;
  scheduledRuns.delete(runId);
  scheduledRuns.set(runId, {
    connectors: new Set(Array.isArray(request.connectorIds) ? request.connectorIds : []),
    readOnly: new Set(Array.isArray(request.readOnlyConnectorIds) ? request.readOnlyConnectorIds : []),
  });
  while (scheduledRuns.size > MAX_TRACKED_RUNS) scheduledRuns.delete(scheduledRuns.keys().next().value);
  return answer;
}

// --- connectors ------------------------------------------------------------------------------

async function connectConnector(connectorId, credentials) {
  if (desktop()) return withAccount("connect_connector", { connectorId, credentials });
  const answer = await gatewayFetch(GATEWAY_BASE, "/authenticate", {
    method: "POST",
    body: JSON.stringify({ connector_id: connectorId, credentials }),
  });
  if (answer === null) throw new Error("Connector authentication requires the Ovra gateway or Ovra Desktop.");
  await loadRegistry();
  return answer;
}

async function disconnectConnector(connectorId) {
  if (desktop()) return withAccount("disconnect_connector", { connectorId });
  const answer = await gatewayFetch(GATEWAY_BASE, "/disconnect", {
    method: "POST",
    body: JSON.stringify({ connector_id: connectorId }),
  });
  if (answer === null) throw new Error("Connector disconnect requires the Ovra gateway or Ovra Desktop.");
  await loadRegistry();
  return answer;
}

async function openSettings(tab, connectorId) {
  if (!desktop()) throw new Error("Opening the settings page requires Ovra Desktop.");
  const hasConnector = present(connectorId);
  if (hasConnector && (typeof connectorId !== "string" || !CONNECTOR_ID.test(connectorId))) {
    throw new Error("Invalid connector id.");
  }
  const target = hasConnector ? SETTINGS_CONNECTOR_TAB_PREFIX + connectorId : present(tab) ? tab : null;
  return invokeCommand("open_settings_window", { source: "app-ui", tab: target });
}

function getCatalog() {
  const entries = new Map();
  for (const entry of [...BUILTIN_CONNECTORS, ...getFeaturedMcpServers(featureFlags.experimentalConnectors)]) {
    const { iconSrc, ...rest } = entry;
    entries.set(entry.id, { ...rest, icon: ICONS[iconSrc], registered: false, tools: [] });
  }
  for (const manifest of manifests) {
    const known = catalogEntry(manifest.id);
    const listed = entries.get(manifest.id);
    entries.set(manifest.id, {
      id: manifest.id,
      server_id: manifest.server_id,
      category: (known && known.category) || manifest.category || "custom",
      icon: manifest.icon || (listed ? listed.icon : known ? ICONS[known.iconSrc] : undefined),
      name: manifest.display_name,
      description: manifest.description || (known && known.description) || "",
      url: known ? known.url : undefined,
      registered: true,
      enabled: manifest.enabled !== false,
      readiness: manifest.readiness && { ...manifest.readiness },
      status: manifest.status && { ...manifest.status },
      tools: (Array.isArray(manifest.tools) ? manifest.tools : []).map((tool) => ({
        name: tool.name,
        title: tool.title,
        description: tool.description,
        read_only: tool.read_only,
      })),
    });
  }
  return {
    categories: CONNECTOR_CATEGORIES.map((category) => ({ ...category })),
    connectors: [...entries.values()],
  };
}

// --- the page's objects -----------------------------------------------------------------------

const ready = ensureInit();
const getOpenAITools = (scheduleContext) => toolSetFor(scheduleContext).advertised;
const getFlatApiTools = () => pageToolSet.advertised.map((tool) => ({ ...tool.function }));
const scheduleExecutionCapabilities = { readOnlyConnectors: DESKTOP_AT_START, scopedTools: DESKTOP_AT_START };

const api = {
  ready,
  init,
  loadRegistry,
  setFeatureFlags: async (flags) => {
    if (!desktop()) return;
    await ensureInit();
    await invokeCommand("set_desktop_feature_flags", { flags });
    return loadRegistry();
  },
  getNativeTools: () => nativeTools,
  getAvailableTools: () => availableTools,
  getManifests: () => manifests,
  getConnectors: () => manifests.filter((manifest) => manifest.readiness && manifest.readiness.state === "ready"),
  setConnectorEnabled: (connectorId, enabled) =>
    desktop()
      ? withAccount("set_connector_enabled", { connectorId, enabled })
      : requiresDesktop("Enabling or disabling connectors"),
  setToolPolicy: (connectorId, toolName, policy) =>
    desktop()
      ? withAccount("set_tool_policy", { connectorId, toolName, policy })
      : requiresDesktop("Setting tool approval policy"),
  respondToolApproval: (requestId, approved, always = false) =>
    desktop()
      ? invokeCommand("respond_tool_approval", { requestId, approved, always })
      : requiresDesktop("Responding to tool approvals"),
  getFlatApiTools,
  getOpenAITools,
  toFlatApiTool,
  toFlatApiTools,
  toOpenAITool,
  toOpenAITools,
  ensureOpenAIToolShape,
  normalizeParameters,
  isNativeTool,
  isAvailableTool,
  dispatchNativeTool,
  executeToolCall,
  executeToolCalls,
  scheduleExecutionCapabilities,
  registerScheduleExecutionContext,
  connectConnector,
  disconnectConnector,
  openSettings,
  getCatalog,
};
if (DESKTOP_AT_START) {
  api.exportPdf = (html, options = {}) =>
    invokeCommand("export_pdf", {
      html,
      fileName: options && options.fileName,
      title: options && present(options.title) ? options.title : null,
    });
}
api.isDesktop = DESKTOP_AT_START;
api.isBrowser = !DESKTOP_AT_START;
window.OvraConnectors = api;

if (DESKTOP_AT_START) {
  if (!window.__OVRA__) window.__OVRA__ = {};
  window.__OVRA__.external_tools = {
    ready,
    getTools: getOpenAITools,
    getOpenAITools,
    getFlatApiTools,
    getAvailableTools: () => availableTools,
    isNativeTool: isAvailableTool,
    executeToolCall,
    executeToolCalls,
    completeFileRead: (resultId, value) =>
      dispatchNativeTool("tool_results__complete_file", { result_id: resultId, value }, undefined, false),
    scheduleExecutionCapabilities: { readOnlyConnectors: true, scopedTools: true },
    registerScheduleExecutionContext,
  };
}

ensureInit();
