// The model's tool set: the tools of a few always-loaded connectors directly, and, once the
// other tools' descriptions would take too much of the model's context, two search tools in
// their place. Lengths are the page's own string lengths (UTF-16 code units).
import { normalizeParameters, toOpenAITool } from "./tool-shapes.js";

export const ALWAYS_LOADED_CONNECTORS = new Set(["browser", "filesystem", "bash", "kavrin_mail"]);
export const DEFERRAL_THRESHOLD_CHARS = 4000;
export const CATALOG_NAME_BUDGET_CHARS = 4000;
export const CATALOG_SUMMARY_CHARS = 160;
export const SEARCH_TOOL = "tool_search__search_tools";
export const CALL_TOOL = "tool_search__call_tool";
export const DEFAULT_SEARCH_LIMIT = 5;
export const MAX_SEARCH_LIMIT = 10;

const SEARCH_DESCRIPTION =
  "Get the parameters of tools from the user's connected services, which are listed below by name only to save space. " +
  "Pass the names you need; search with a query only for tools the list leaves out. Run a tool with tool_search__call_tool. " +
  "Check here before saying a service can't do something.";
const CALL_DESCRIPTION = "Run a tool whose parameters you got from tool_search__search_tools.";
const CATALOG_HEADER = "Braces group names with a shared start: get_{matter,task} means get_matter and get_task.";

export const isSearchTool = (name) => name === SEARCH_TOOL || name === CALL_TOOL;

function searchToolDefinition(catalog) {
  return {
    type: "function",
    function: {
      name: SEARCH_TOOL,
      description: `${SEARCH_DESCRIPTION}\n${catalog}`,
      parameters: normalizeParameters({
        type: "object",
        properties: {
          names: {
            type: "array",
            items: { type: "string" },
            maxItems: MAX_SEARCH_LIMIT,
            description: 'Exact tool names from the list, e.g. ["list_matters", "get_matter"].',
          },
          query: { type: "string", description: 'Words describing the task, e.g. "create issue" or "list matters".' },
          connector: { type: "string", description: "Only search this connector. With an empty query, lists its tools." },
          limit: {
            type: "integer",
            minimum: 1,
            maximum: MAX_SEARCH_LIMIT,
            description: "How many tools to return (default 5).",
          },
        },
      }),
    },
  };
}

function callToolDefinition() {
  return {
    type: "function",
    function: {
      name: CALL_TOOL,
      description: CALL_DESCRIPTION,
      parameters: normalizeParameters({
        type: "object",
        properties: {
          name: { type: "string", description: "The tool's full name as tool_search__search_tools returned it." },
          arguments: { type: "object", description: "Arguments matching the tool's parameters." },
        },
        required: ["name", "arguments"],
      }),
    },
  };
}

// --- name compression ---------------------------------------------------------------------

// The leading run of lower-case letters and digits with the separator after it, or without one
// when an upper-case letter follows ("search" of "searchDocs").
function prefixOf(name) {
  const match = /^([a-z0-9]+)([_.-]|(?=[A-Z]))/.exec(name);
  return match ? match[1] + match[2] : "";
}

export function groupByPrefix(names) {
  const byPrefix = new Map();
  const order = [];
  for (const name of names) {
    const prefix = prefixOf(name);
    if (prefix === "") {
      order.push({ single: name });
      continue;
    }
    if (!byPrefix.has(prefix)) {
      const group = { prefix, rests: [] };
      byPrefix.set(prefix, group);
      order.push(group);
    }
    byPrefix.get(prefix).rests.push(name.slice(prefix.length));
  }
  return order.map((entry) => {
    if (entry.single !== undefined) return { prefix: "", rests: [entry.single] };
    if (entry.rests.length >= 2) return entry;
    return { prefix: "", rests: [entry.prefix + entry.rests[0]] };
  });
}

export function renderGroup(prefix, rests) {
  return rests.length > 1 ? `${prefix}{${rests.join(",")}}` : prefix + rests[0];
}

// Within the budget, whole groups in order; the first group that does not fit whole ends the
// list with as many of its names as fit.
export function compressNames(names, budget = Infinity) {
  const written = [];
  let used = 0;
  let shown = 0;
  for (const group of groupByPrefix(names)) {
    let taken = 0;
    while (
      taken < group.rests.length &&
      used + renderGroup(group.prefix, group.rests.slice(0, taken + 1)).length + 2 <= budget
    ) {
      taken++;
    }
    if (taken === 0) break;
    const text = renderGroup(group.prefix, group.rests.slice(0, taken));
    written.push(text);
    used += text.length + 2;
    shown += taken;
    if (taken < group.rests.length) break;
  }
  return { text: written.join(", "), omitted: names.length - shown };
}

// --- the name catalog ----------------------------------------------------------------------

export function clampSummary(text) {
  const flat = String(text ?? "").replace(/\s+/g, " ").trim();
  if (flat.length <= CATALOG_SUMMARY_CHARS) return flat;
  return `${flat.slice(0, CATALOG_SUMMARY_CHARS - 1)}\u2026`;
}

// Small connectors first, so the budget they leave over passes to the larger ones.
export function toolCatalog(tools, describe) {
  const groups = new Map();
  for (const tool of tools) {
    if (!groups.has(tool.connector_id)) groups.set(tool.connector_id, []);
    groups.get(tool.connector_id).push(tool.tool_name);
  }
  const connectors = [...groups.keys()];
  const cost = new Map(connectors.map((id) => [id, compressNames(groups.get(id)).text.length + 2]));
  const byCost = connectors.slice().sort((a, b) => cost.get(a) - cost.get(b));
  const lists = new Map();
  let remaining = CATALOG_NAME_BUDGET_CHARS;
  byCost.forEach((id, index) => {
    const budget = Math.floor(remaining / (byCost.length - index));
    const list = compressNames(groups.get(id), budget);
    lists.set(id, list);
    remaining -= list.text.length + 2;
  });
  const entries = connectors.map((id) => {
    const { displayName, summary } = describe(id);
    const names = groups.get(id);
    const list = lists.get(id);
    let tools;
    if (list.text === "") tools = `${names.length} tools`;
    else tools = list.omitted > 0 ? `${list.text}, and ${list.omitted} more` : list.text;
    return `- ${displayName} (connector "${id}")${summary ? `: ${summary}` : ""}\n  Tools: ${tools}`;
  });
  return [CATALOG_HEADER, ...entries].join("\n");
}

// --- building a tool set ---------------------------------------------------------------------

export function buildToolSet(available, { desktop, builtinNames, describe }) {
  const deferrable = available.filter(
    (tool) => !ALWAYS_LOADED_CONNECTORS.has(tool.connector_id) && !builtinNames.has(tool.name),
  );
  const defer =
    desktop &&
    deferrable.length > 0 &&
    JSON.stringify(deferrable.map(toOpenAITool)).length > DEFERRAL_THRESHOLD_CHARS;
  const deferred = defer ? new Set(deferrable) : new Set();
  const advertised = available.filter((tool) => !deferred.has(tool)).map(toOpenAITool);
  if (defer) advertised.push(searchToolDefinition(toolCatalog(deferrable, describe)), callToolDefinition());
  return { deferrable, advertised };
}

// --- search and lookup -----------------------------------------------------------------------

export function searchTerms(text) {
  return String(text)
    .replace(/([a-z])([A-Z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
}

function describeTool(tool) {
  return {
    name: tool.name,
    description: tool.description || "",
    parameters: tool.input_schema ?? { type: "object", properties: {} },
  };
}

function searchLimit(raw) {
  let limit = typeof raw === "number" ? Math.floor(raw) : DEFAULT_SEARCH_LIMIT;
  if (limit === 0 || Number.isNaN(limit)) limit = DEFAULT_SEARCH_LIMIT;
  return Math.min(MAX_SEARCH_LIMIT, Math.max(1, limit));
}

function searchScore(tool, query, terms, displayName) {
  if (query === tool.tool_name || query === tool.name) return Number.MAX_SAFE_INTEGER;
  if (terms.length === 0) return 1;
  const nameTerms = searchTerms(tool.tool_name);
  const connectorText = `${tool.connector_id} ${displayName}`.toLowerCase();
  const text = `${tool.title ?? ""} ${tool.description ?? ""}`.toLowerCase();
  let total = 0;
  for (const term of terms) {
    if (nameTerms.includes(term)) total += 4;
    else if (nameTerms.some((n) => n.startsWith(term) || term.startsWith(n))) total += 2;
    else if (connectorText.includes(term)) total += 2;
    else if (text.includes(term)) total += 1;
  }
  return total;
}

export function lookUpTools(names, connector, deferrable) {
  const found = [];
  const missing = [];
  for (const name of names.slice(0, MAX_SEARCH_LIMIT)) {
    const matches = deferrable.filter(
      (tool) => tool.name === name || (tool.tool_name === name && (connector === undefined || tool.connector_id === connector)),
    );
    if (matches.length === 0) missing.push(name);
    for (const tool of matches) if (!found.includes(tool)) found.push(tool);
  }
  const notes = [];
  if (missing.length > 0) notes.push(`Not found: ${missing.join(", ")}. Search with a query instead.`);
  if (names.length > MAX_SEARCH_LIMIT) notes.push("Only the first 10 names were looked up.");
  const answer = { tools: found.map(describeTool) };
  if (notes.length > 0) answer.note = notes.join(" ");
  return answer;
}

export function searchDeferredTools(input, deferrable, displayNameOf) {
  const args = input !== null && typeof input === "object" ? input : {};
  const query = typeof args.query === "string" ? args.query.trim() : "";
  const connector = typeof args.connector === "string" && args.connector !== "" ? args.connector : undefined;
  const names = Array.isArray(args.names) ? args.names.filter((n) => typeof n === "string" && n !== "") : [];
  if (names.length > 0) return lookUpTools(names, connector, deferrable);

  const limit = searchLimit(args.limit);
  const terms = searchTerms(query);
  const scored = [];
  deferrable.forEach((tool, index) => {
    if (connector !== undefined && tool.connector_id !== connector) return;
    const value = searchScore(tool, query, terms, displayNameOf(tool.connector_id));
    if (value > 0) scored.push({ tool, value, index });
  });
  scored.sort((a, b) => b.value - a.value || a.index - b.index);
  const answer = { tools: scored.slice(0, limit).map((s) => describeTool(s.tool)) };
  if (scored.length === 0) {
    answer.note = "No tool matches. Try other words, or pass a connector with an empty query to list its tools.";
  } else if (scored.length > limit) {
    answer.note = `${scored.length - limit} more tools match; refine the query or raise the limit.`;
  }
  return answer;
}
