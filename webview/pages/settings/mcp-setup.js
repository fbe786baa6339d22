// How each featured MCP server is set up on the settings page: its auth kind, scopes, client and
// URL input. This table authorises connections, so it stays in the settings page's own bundle
// and never in anything injected into the hosted web app. Client ids and secrets come from the
// untracked build configuration (see webview/tools/bundle-options.mjs), never from the sources.

/* global __OVRA_OAUTH_CLIENTS__ */
const CLIENTS = typeof __OVRA_OAUTH_CLIENTS__ === "object" && __OVRA_OAUTH_CLIENTS__ ? __OVRA_OAUTH_CLIENTS__ : {};
const SLACK_CLIENT = CLIENTS.slack || {};
export const GOOGLE_OAUTH_CLIENT = Object.freeze({
  client_id: (CLIENTS.google && CLIENTS.google.client_id) || undefined,
  client_secret: (CLIENTS.google && CLIENTS.google.client_secret) || undefined,
});

export const SNOWFLAKE_ACCOUNT_DOMAIN = ".snowflakecomputing.com";
export const DATABRICKS_WORKSPACE_DOMAINS = [".cloud.databricks.com", ".azuredatabricks.net", ".gcp.databricks.com"];
export const GRAFANA_CLOUD_DOMAIN = "grafana.net";
export const ZENDESK_DOMAIN = "zendesk.com";

export const GRAFANA_INSTANCE_RUNNERS = Object.freeze({
  docker: {
    command: "docker",
    args: ["run", "--rm", "-i", "-e", "GRAFANA_URL", "-e", "GRAFANA_SERVICE_ACCOUNT_TOKEN", "grafana/mcp-grafana", "-t", "stdio"],
  },
  uvx: { command: "uvx", args: ["mcp-grafana"] },
});

function parseUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// An input that accepts exactly the listed values; a saved URL that is not listed shows the
// first option.
export function choiceUrlInput(label, options) {
  return {
    label,
    options,
    toUrl: (value) => (options.some((o) => o.value === value) ? value : null),
    fromUrl: (url) => (options.some((o) => o.value === url) ? url : options[0].value),
  };
}

const SNOWFLAKE_PATH = /^\/api\/v2\/databases\/[^/]+\/schemas\/[^/]+\/mcp-servers\/[^/]+\/?$/i;

export function snowflakeMcpUrl(typed) {
  const url = parseUrl(String(typed ?? "").trim());
  if (!url || url.protocol !== "https:") return null;
  if (!url.hostname.toLowerCase().endsWith(SNOWFLAKE_ACCOUNT_DOMAIN)) return null;
  if (!SNOWFLAKE_PATH.test(url.pathname)) return null;
  return url.origin + url.pathname.replace(/\/$/, "");
}

export function databricksMcpUrl(typed) {
  let text = String(typed ?? "").trim();
  if (!text) return null;
  if (!/^https?:\/\//i.test(text)) text = `https://${text}`;
  const url = parseUrl(text);
  if (!url || url.protocol !== "https:") return null;
  const host = url.hostname.toLowerCase();
  if (!DATABRICKS_WORKSPACE_DOMAINS.some((d) => host.endsWith(d))) return null;
  return `${url.origin}/ai-gateway/mcp-services/system.ai.dbsql`;
}

export function normalizeGrafanaUrl(typed) {
  let text = String(typed ?? "").trim();
  if (!text) return "";
  if (!/^https?:\/\//i.test(text)) text = `https://${text}`;
  if (!text.endsWith("/")) text += "/";
  return text;
}

// The stack name behind a saved "X-Grafana-URL" header ("https://{stack}.grafana.net", with or
// without a final "/"), or empty for anything else.
export function grafanaStackOf(header) {
  const url = parseUrl(String(header ?? ""));
  if (!url || url.protocol !== "https:" || url.pathname !== "/" || url.search || url.hash) return "";
  const host = url.hostname.toLowerCase();
  if (!host.endsWith(`.${GRAFANA_CLOUD_DOMAIN}`)) return "";
  return host.split(".")[0];
}

export function grafanaInstanceServerConfig(preset, url, launcher, skipTls) {
  const runner = GRAFANA_INSTANCE_RUNNERS[launcher] || GRAFANA_INSTANCE_RUNNERS.docker;
  const args = [...runner.args];
  if (skipTls) {
    if (runner === GRAFANA_INSTANCE_RUNNERS.uvx) args.push("--tls-skip-verify");
    else args.splice(args.indexOf("grafana/mcp-grafana") + 1, 0, "--tls-skip-verify");
  }
  return {
    id: preset.server_id,
    display_name: preset.name,
    transport: "stdio",
    command: runner.command,
    args,
    env: { GRAFANA_URL: url },
    secret_env: ["GRAFANA_SERVICE_ACCOUNT_TOKEN"],
  };
}

// KEY=VALUE lines into a map, or null when a line is not of that form.
export function parseEnvLines(text) {
  const out = {};
  for (const raw of String(text ?? "").split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) return null;
    out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return out;
}

const DATADOG_SITES = [
  ["US1", "app.datadoghq.com", "https://mcp.datadoghq.com/v1/mcp"],
  ["US3", "us3.datadoghq.com", "https://mcp.us3.datadoghq.com/v1/mcp"],
  ["US5", "us5.datadoghq.com", "https://mcp.us5.datadoghq.com/v1/mcp"],
  ["EU1", "app.datadoghq.eu", "https://mcp.datadoghq.eu/v1/mcp"],
  ["UK1", "uk1.datadoghq.com", "https://mcp.uk1.datadoghq.com/v1/mcp"],
  ["AP1", "ap1.datadoghq.com", "https://mcp.ap1.datadoghq.com/v1/mcp"],
  ["AP2", "ap2.datadoghq.com", "https://mcp.ap2.datadoghq.com/v1/mcp"],
];

const SALESFORCE_API = "https://api.salesforce.com";
const REDIRECTS = "http://127.0.0.1:9876/callback, :9877/callback and :9878/callback";

const SLACK_SCOPES = [
  "canvases:read", "canvases:write", "channels:history", "channels:read", "channels:write", "chat:write",
  "emoji:read", "files:read", "files:write", "groups:history", "groups:read", "groups:write", "im:history",
  "im:read", "im:write", "mpim:history", "mpim:read", "mpim:write", "reactions:read", "reactions:write",
  "search:read.files", "search:read.im", "search:read.mpim", "search:read.private", "search:read.public",
  "search:read.users", "users:read", "users:read.email",
];

const GOOGLE_AUTHORIZE = { access_type: "offline", prompt: "consent" };
const dcr = (scopes = []) => ({ auth: "dcr", scopes });

export const MCP_SETUP = Object.freeze({
  "mcp-chrome-devtools": {
    auth: "none",
    transport: "stdio",
    command: "npx",
    args: ["-y", "chrome-devtools-mcp@1.9.0", "--no-usage-statistics"],
  },
  "mcp-slack": { auth: "public", scopes: SLACK_SCOPES, resource: "https://mcp.slack.com", client_id: SLACK_CLIENT.client_id },
  "mcp-atlassian": dcr([
    "read:me", "read:account", "offline_access", "read:jira:agent-interface", "write:jira:agent-interface",
    "search:jira:agent-interface", "read:confluence:agent-interface", "write:confluence:agent-interface",
    "search:confluence:agent-interface", "search:rovo:agent-interface",
  ]),
  "mcp-dropbox": { auth: "dcr", scopes: [], authorize_params: { token_access_type: "offline" } },
  "mcp-google-drive": {
    auth: "confidential",
    scopes: ["https://www.googleapis.com/auth/drive"],
    client_id: GOOGLE_OAUTH_CLIENT.client_id,
    client_secret: GOOGLE_OAUTH_CLIENT.client_secret,
    authorize_params: GOOGLE_AUTHORIZE,
  },
  "mcp-polixis": {
    auth: "headers",
    headers: [
      { name: "Authorization", prefix: "Bearer ", label: "Bearer token" },
      { name: "x-api-key", label: "API key" },
    ],
  },
  "mcp-greenhouse": dcr(),
  "mcp-figma": {
    auth: "none",
    connectHint:
      "Connecting to the Figma desktop app… If Connect fails, press Cmd+K (Ctrl+K on Windows) in a Figma Design file and run \u201cEnable desktop MCP server\u201d.",
  },
  "mcp-zendesk": {
    auth: "none",
    transport: "stdio",
    subdomain: true,
    connectHint: "Starting the local Zendesk MCP server… Sign in in your browser the first time you use a Zendesk tool.",
  },
  "mcp-grafana": { ...dcr(), grafana: true },
  "mcp-linear": dcr(),
  "mcp-granola": dcr(),
  "mcp-wispr-flow": dcr(),
  "mcp-brandfetch": dcr(),
  "mcp-13f-ai": dcr(),
  "mcp-asana": {
    auth: "byo",
    scopes: [],
    resource: "https://mcp.asana.com/v2",
    byoHint: `Asana needs an MCP app of your own. In the Asana developer console, create an MCP app with the redirect URLs ${REDIRECTS}, allow your workspace, then enter its client ID and secret.`,
  },
  "mcp-github": { auth: "headers", headers: [{ name: "Authorization", prefix: "Bearer ", label: "Personal access token" }] },
  "mcp-pagerduty": {
    auth: "headers",
    headers: [{ name: "Authorization", prefix: "Token token=", label: "API token" }],
    urlInput: choiceUrlInput("Service region", [
      { value: "https://mcp.pagerduty.com/mcp", label: "US" },
      { value: "https://mcp.eu.pagerduty.com/mcp", label: "EU" },
    ]),
  },
  "mcp-datadog": {
    ...dcr(),
    urlInput: choiceUrlInput(
      "Datadog site",
      DATADOG_SITES.map(([label, host, value]) => ({ value, label: `${label} (${host})` })),
    ),
  },
  "mcp-snowflake": {
    auth: "headers",
    headers: [{ name: "Authorization", prefix: "Bearer ", label: "Programmatic access token" }],
    request_headers: { "X-Snowflake-Authorization-Token-Type": "PROGRAMMATIC_ACCESS_TOKEN" },
    urlInput: {
      label: "MCP server URL",
      placeholder: "https://myorg-myaccount.snowflakecomputing.com/api/v2/databases/DB/schemas/SCHEMA/mcp-servers/SERVER",
      hint: "Create an MCP server in Snowflake, then paste its URL. Use a token for a role limited to that server.",
      toUrl: snowflakeMcpUrl,
      fromUrl: (url) => url || "",
    },
  },
  "mcp-databricks": {
    auth: "headers",
    headers: [{ name: "Authorization", prefix: "Bearer ", label: "Personal access token" }],
    urlInput: {
      label: "Workspace URL",
      placeholder: "https://dbc-1234abcd-5678.cloud.databricks.com",
      hint: "Uses the Databricks SQL MCP server of your workspace.",
      toUrl: databricksMcpUrl,
      fromUrl: (url) => {
        const parsed = url ? parseUrl(url) : null;
        return parsed ? parsed.origin : "";
      },
    },
  },
  "mcp-bigquery": {
    auth: "confidential",
    scopes: ["https://www.googleapis.com/auth/bigquery"],
    client_id: GOOGLE_OAUTH_CLIENT.client_id,
    client_secret: GOOGLE_OAUTH_CLIENT.client_secret,
    authorize_params: GOOGLE_AUTHORIZE,
  },
  "mcp-salesforce": {
    auth: "byo",
    scopes: ["mcp_api", "refresh_token"],
    byoHint: `Salesforce needs an External Client App of your own. In Setup, create one with OAuth enabled, the callback URLs ${REDIRECTS}, and the mcp_api and refresh_token scopes. Then enter its consumer key as the client ID; leave the secret blank unless the app requires one.`,
    urlInput: choiceUrlInput("Org type", [
      { value: `${SALESFORCE_API}/platform/mcp/v1/platform/sobject-all`, label: "Production or Developer" },
      { value: `${SALESFORCE_API}/platform/mcp/v1/sandbox/platform/sobject-all`, label: "Sandbox or scratch" },
    ]),
  },
  "mcp-stripe": dcr(["mcp"]),
  "mcp-alpha-vantage": dcr(["alphavantage:read"]),
  "mcp-tavily": dcr(["openid", "offline_access"]),
  "mcp-alphaxiv": dcr(["openid", "profile", "email", "offline_access"]),
  "mcp-papernexus": dcr(["papers:read", "library:read", "offline_access"]),
  "mcp-sonos": dcr(["playback-control-all", "partner-content:read"]),
  "mcp-pubmed": { auth: "none" },
  "mcp-biorxiv": { auth: "none" },
  "mcp-clinical-trials": { auth: "none" },
  "mcp-chembl": { auth: "none" },
  "mcp-open-targets": { auth: "none" },
});
