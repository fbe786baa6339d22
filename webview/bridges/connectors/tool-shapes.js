// Tool records, the function-tool shape the web app hands its model, and tool messages.

const JSON_SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema";
const ERROR_BOUND_BYTES = 32000;
const ERROR_TRUNCATION_NOTICE = "\n[Tool error truncated; middle omitted.]\n";

// Names the model may use for tools whose canonical name has the connector's double underscore.
export const TOOL_ALIASES = new Map([
  ["browser_fetch", "browser__fetch"],
  ["browser_navigate", "browser__navigate"],
  ["filesystem_fs_read", "filesystem__fs_read"],
  ["filesystem_fs_search", "filesystem__fs_search"],
  ["filesystem_fs_write", "filesystem__fs_write"],
  ["filesystem_fs_edit", "filesystem__fs_edit"],
  ["bash_run", "bash__run"],
]);
// Only these two aliases count when a model call's name is checked for availability.
export const BROWSER_ALIASES = new Map([...TOOL_ALIASES].filter(([alias]) => alias.startsWith("browser_")));

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

export function parseNamespaced(name) {
  const at = name.indexOf("__");
  if (at < 0) return { connector_id: "", tool_name: name };
  return { connector_id: name.slice(0, at), tool_name: name.slice(at + 2) };
}

export function normalizeParameters(schema) {
  const out = isObject(schema) ? { ...schema } : { type: "object", properties: {} };
  if (!out.type) out.type = "object";
  if (out.$schema === undefined) out.$schema = JSON_SCHEMA_DIALECT;
  if (out.properties === undefined) out.properties = {};
  return out;
}

export function toOpenAITool(tool) {
  return {
    type: "function",
    function: { name: tool.name, description: tool.description || "", parameters: normalizeParameters(tool.input_schema) },
  };
}

export function toFlatApiTool(tool) {
  return { name: tool.name, description: tool.description || "", parameters: normalizeParameters(tool.input_schema) };
}

export const toOpenAITools = (tools) => tools.map(toOpenAITool);
export const toFlatApiTools = (tools) => tools.map(toFlatApiTool);

export function ensureOpenAIToolShape(value) {
  if (!isObject(value)) return value;
  if (value.type === "function" && isObject(value.function)) {
    const fn = value.function;
    return {
      type: "function",
      function: { name: fn.name, description: fn.description || "", parameters: normalizeParameters(fn.parameters) },
    };
  }
  if (typeof value.name === "string" && ("description" in value || "parameters" in value)) {
    return toOpenAITool({ name: value.name, description: value.description, input_schema: value.parameters });
  }
  return value;
}

// The model's call in either of its two shapes ({function: {name, arguments}} or flat).
export function normalizeToolCall(toolCall) {
  const call = isObject(toolCall) ? toolCall : {};
  const fn = isObject(call.function) ? call.function : call;
  const name = fn.name ?? call.name;
  if (typeof name !== "string" || name === "") throw new Error("Tool call is missing function name");
  const raw = fn.arguments !== undefined ? fn.arguments : call.arguments;
  let args;
  if (raw === undefined || raw === null || raw === "") {
    args = {};
  } else if (typeof raw === "string") {
    try {
      args = JSON.parse(raw);
    } catch (error) {
      throw new Error(`Invalid tool call arguments JSON: ${error.message}`);
    }
  } else {
    args = raw;
  }
  return { id: call.id ?? call.tool_call_id ?? null, name, arguments: args };
}

export function serializeToolResult(result) {
  if (typeof result === "string") return result;
  try {
    const text = JSON.stringify(result);
    if (typeof text === "string") return text;
  } catch {
    // A cyclic result: its plain string form below.
  }
  return String(result);
}

export function errorText(error) {
  if (error instanceof Error || Object.prototype.toString.call(error) === "[object Error]") {
    if (error.message) return error.message;
  }
  return String(error);
}

function utf8Length(text) {
  let length = 0;
  for (const char of text) {
    const code = char.codePointAt(0);
    length += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  }
  return length;
}

// {error: message} as JSON in at most 32000 UTF-8 bytes: an oversized message keeps three
// quarters of what fits from its start and a quarter from its end, cut only between code points.
export function serializeBoundedToolError(message) {
  const whole = JSON.stringify({ error: message });
  if (utf8Length(whole) <= ERROR_BOUND_BYTES) return whole;
  const points = Array.from(message);
  const attempt = (count) => {
    const tailCount = Math.floor(count / 4);
    const head = points.slice(0, count - tailCount).join("");
    const tail = tailCount > 0 ? points.slice(points.length - tailCount).join("") : "";
    return JSON.stringify({ error: head + ERROR_TRUNCATION_NOTICE + tail });
  };
  let low = 0;
  let high = points.length;
  let best = null;
  while (low <= high) {
    const count = Math.floor((low + high) / 2);
    const text = attempt(count);
    if (utf8Length(text) <= ERROR_BOUND_BYTES) {
      best = text;
      low = count + 1;
    } else {
      high = count - 1;
    }
  }
  return best ?? JSON.stringify({ error: ERROR_TRUNCATION_NOTICE });
}

export function toolMessage(id, name, content, isError = false) {
  const message = { role: "tool", tool_call_id: id, name, content };
  if (isError) message.is_error = true;
  return message;
}
