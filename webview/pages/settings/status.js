// Texts the connector list and dialog derive from a manifest and from connector errors.

const NOT_CONNECTED_REASONS = new Set(["Not connected", "Not connected yet"]);
const SECURE_STORAGE_REASON = "Secure storage is unavailable";

export function isConnected(manifest) {
  return Boolean(manifest && manifest.status && manifest.status.state === "ready");
}

// {label, dot} of a connector's state; dot is one of "green", "amber", "grey".
export function statusLabel(manifest) {
  const status = manifest && manifest.status;
  const state = status && status.state;
  if (state === "ready") return { label: "Connected", dot: "green" };
  if (state === "warning") return { label: "Connected with issues", dot: "amber" };
  if (state === "not_ready") {
    const reason = status.reason;
    if (reason === SECURE_STORAGE_REASON) return { label: "Needs attention", dot: "grey" };
    if (manifest.activity && manifest.activity.state === "failed") return { label: "Connection failed", dot: "grey" };
    if (!reason || NOT_CONNECTED_REASONS.has(reason)) return { label: "Not connected", dot: "grey" };
    return { label: "Connection failed", dot: "grey" };
  }
  return { label: "Not connected", dot: "grey" };
}

export function connectorFailureDetail(manifest) {
  if (!manifest) return null;
  const { activity, status } = manifest;
  if (activity && activity.state === "failed" && activity.error) return activity.error;
  if (status && status.state === "not_ready" && status.reason && !NOT_CONNECTED_REASONS.has(status.reason)) {
    return status.reason;
  }
  if (status && status.state === "warning" && status.error) return status.error;
  return null;
}

export function connectorFunctionsLabel(manifest) {
  if (!isConnected(manifest) || !Array.isArray(manifest.tools) || manifest.tools.length === 0) return "";
  const n = manifest.tools.filter((t) => (t.policy || "auto_approve") !== "disable").length;
  return n === 1 ? "1 function active" : `${n} functions active`;
}

export function canForgetCredentials(manifest) {
  return Boolean(
    manifest && manifest.capabilities && manifest.capabilities.credentials === true && manifest.readiness &&
      manifest.readiness.state === "ready",
  );
}

// "github__list_pull_requests" reads "List Pull Requests".
export function readableToolName(name) {
  const text = String(name || "");
  const cut = text.lastIndexOf("__");
  const tail = cut >= 0 ? text.slice(cut + 2) : text;
  return tail
    .split("_")
    .filter(Boolean)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
}

// {title, body} shown for an error text of a connector.
export function humanizeConnectorError(text, connectorId) {
  const raw = String(text ?? "");
  const lower = raw.toLowerCase();
  const has = (...needles) => needles.some((n) => lower.includes(n.toLowerCase()));
  if (has("secure storage is unavailable")) {
    return { title: "Cannot access saved credentials", body: "Allow Ovra to access your OS keychain, then try again." };
  }
  if (connectorId === "mcp-figma" && has("3845", "127.0.0.1", "connection refused", "error sending request", "could not reach")) {
    return {
      title: "Figma desktop MCP is not running",
      body: "In the Figma desktop app, open a Design file, press Cmd+K (Ctrl+K on Windows), search for \u201cMCP\u201d and choose \u201cEnable desktop MCP server\u201d. Leave Figma open and try Connect again.",
    };
  }
  const registration = lower.indexOf("client registration failed");
  if ((registration >= 0 && lower.indexOf("403", registration) >= 0) || has("registration failed: http 403")) {
    return {
      title: "This MCP server does not accept Ovra yet",
      body: "The provider rejected OAuth client registration. Use a local/desktop MCP option when available, or ask the provider to allow this client.",
    };
  }
  if (has("could not reach", "initialize failed", "connection refused", "error sending request")) {
    return {
      title: "Could not reach the MCP server",
      body: "Check that the server is running and the URL is correct, then try Connect again.",
    };
  }
  return { title: "Connection failed", body: raw };
}
