import { invokeCommand } from "./invoke.js";

const LOG_COMMAND = "plugin:log|log";

function isError(value) {
  return value instanceof Error || Object.prototype.toString.call(value) === "[object Error]";
}

function renderOne(value) {
  if (typeof value === "string") return value;
  if (isError(value)) return `${value.name}: ${value.message}`;
  try {
    const text = JSON.stringify(value);
    if (typeof text === "string") return text;
  } catch {
    // A cyclic or otherwise unserialisable value: fall through to its plain string form.
  }
  return String(value);
}

// The log line a list of console values becomes: each value as text, joined by one space.
export function render(values) {
  return values.map(renderOne).join(" ");
}

// Writes to the console first, then mirrors the line into the native log. Never throws:
// a page without IPC, or without the log command's grant, still logs to its console.
function forwarding(method, level) {
  return (...values) => {
    try {
      console[method](...values);
    } catch {
      // A replaced or broken console must not stop the native log line.
    }
    try {
      const sent = invokeCommand(LOG_COMMAND, { level, message: render(values) });
      if (sent && typeof sent.catch === "function") sent.catch(() => {});
    } catch {
      // Swallowed: logging never fails towards its caller.
    }
  };
}

export const logError = forwarding("error", "error");
export const logWarn = forwarding("warn", "warn");
export const logInfo = forwarding("info", "info");
export const logDebug = forwarding("debug", "debug");
