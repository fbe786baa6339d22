// Set-up of MCP servers in the connector dialog: the featured servers' forms, the user's own
// servers and the add-server dialog. Secrets go only into connect_connector's credentials (the
// tool system keeps them in the keychain), never into the saved configuration.
import { zendeskSubdomain } from "../../shared/connector-catalog.js";
import { $, ADD_MCP_ID, call, el, errorText, field, state } from "./page.js";
import {
  connectConnector,
  fillIconTile,
  manifestOf,
  MCP_CATALOG,
  openConnectorModal,
  getCatalogEntry,
  refreshData,
  registerAddServerDialog,
  registerConnectorKind,
  savedServerOf,
  setModalMsg,
  withConnectionAttempt,
} from "./connectors.js";
import { canForgetCredentials, isConnected } from "./status.js";
import { actions, closeDialog, openDialog } from "./dialog.js";
import {
  GRAFANA_CLOUD_DOMAIN,
  ZENDESK_DOMAIN,
  grafanaInstanceServerConfig,
  grafanaStackOf,
  normalizeGrafanaUrl,
  parseEnvLines,
} from "./mcp-setup.js";

export { MCP_SETUP } from "./mcp-setup.js";

export function registerMcpConnectors() {
  registerConnectorKind({
    owns: (id) => id.startsWith("mcp-"),
    renderAuthFields: renderMcpAuthFields,
    updateActions: updateMcpActions,
  });
  registerAddServerDialog(openAddMcpModal);
}

const STORED = "Stored — leave blank to keep";
const ZENDESK_PROJECT_PAGE = "https://github.com/fruggr/zendesk-mcp-server";
const FIGMA_DESKTOP_DOCS = "https://help.figma.com/hc/en-us/articles/32132100833559";
const GRAFANA_MCP_DOCS = "https://github.com/grafana/mcp-grafana";

class Invalid extends Error {}

const text = (t, cls = "form-text") => el("p", { class: cls, text: t });
const row = (label, value) =>
  el("div", { class: "info-row" }, [el("span", { class: "info-label", text: label }), el("code", { class: "info-value", text: value })]);

function runsOnDevice(preset) {
  return Boolean(preset && preset.transport === "stdio");
}

function argsText(args) {
  return Array.isArray(args) && args.length ? args.join(" ") : "—";
}

function setupCard(lead, label, steps) {
  return el("div", { class: "setup-card" }, [
    el("p", { class: "setup-lead" }, lead),
    el("div", { class: "setup-label", text: label }),
    el("ol", { class: "setup-steps" }, steps.map((s) => el("li", { text: s }))),
  ]);
}

function link(href, label) {
  return el("a", { href, target: "_blank", rel: "noopener", text: label });
}

function savedSubdomain(server) {
  if (!server) return "";
  if (server.env && typeof server.env.ZENDESK_SUBDOMAIN === "string") return server.env.ZENDESK_SUBDOMAIN;
  try {
    const url = new URL(server.url);
    if (url.protocol === "https:" && url.hostname.toLowerCase().endsWith(`.${ZENDESK_DOMAIN}`)) {
      return url.hostname.split(".")[0];
    }
  } catch {
    // No URL: no subdomain.
  }
  return "";
}

function appendPresetUrlField(container, preset, server) {
  const input = preset.urlInput;
  if (!input) return;
  const saved = server && server.url ? server.url : "";
  let control;
  if (input.options) {
    const current = input.fromUrl(saved);
    control = el("select", { id: "mcp-instance-url", class: "text-input" });
    for (const o of input.options) control.append(el("option", { value: o.value, text: o.label }));
    control.value = current;
  } else {
    control = el("input", {
      id: "mcp-instance-url",
      class: "text-input",
      type: "text",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: input.placeholder,
      value: server ? input.fromUrl(saved) : "",
    });
  }
  container.append(field(input.label, control, input.hint));
}

// The server URL of a featured server; a URL input that gives none ends the operation.
function readPresetUrl(preset) {
  const input = preset.urlInput;
  if (!input) return preset.url;
  const url = input.toUrl($("mcp-instance-url").value);
  if (url) return url;
  const example = input.placeholder ? `, like ${input.placeholder}` : "";
  throw new Invalid(`Enter a valid ${input.label.toLowerCase()}${example}.`);
}

function passwordField(id, label, placeholder) {
  return field(label, el("input", { id, class: "text-input", type: "password", autocomplete: "off", placeholder }));
}

// ---- forms -----------------------------------------------------------------------------------

function renderZendesk(container, preset, server, connected) {
  const subdomain = savedSubdomain(server);
  if (connected) {
    container.append(row("Subdomain", `${subdomain || "—"}.${ZENDESK_DOMAIN}`));
    const plain = !subdomain || zendeskSubdomain(subdomain) === subdomain;
    container.append(
      text(
        plain
          ? "Server is running. OAuth runs on the first Zendesk tool use."
          : "This subdomain isn’t a plain name like “acme”, so Ovra asks before every Zendesk call. Remove Zendesk and connect it again with just the subdomain.",
      ),
    );
    return;
  }
  container.append(
    setupCard(
      [
        "Local ",
        link(ZENDESK_PROJECT_PAGE, "Zendesk MCP"),
        " on this device (Node.js 22+). Connect saves your subdomain; OAuth runs when you first use a Zendesk tool.",
      ],
      "Before first tool use",
      [
        "Create a public OAuth client in Zendesk Admin → APIs → OAuth clients.",
        "Identifier: {subdomain}_zendesk (example: acme_zendesk).",
        "Redirect URL: http://localhost:27439/callback (use localhost, not 127.0.0.1).",
        "Scopes: read and write.",
      ],
    ),
    field(
      "Subdomain",
      el("div", { class: "suffix-line" }, [
        el("input", { id: "mcp-subdomain", class: "text-input", type: "text", autocomplete: "off", placeholder: "your-company", value: subdomain }),
        el("span", { class: "suffix", text: `.${ZENDESK_DOMAIN}` }),
      ]),
    ),
    row("Command", preset.command),
    row("Args", argsText(preset.args)),
  );
}

function renderFigma(container, preset, connected) {
  if (connected) {
    container.append(
      row("Server URL", preset.url),
      text("Connected to Figma desktop. Keep Figma open with the desktop MCP server enabled while you use Figma tools."),
    );
    return;
  }
  container.append(
    setupCard(
      [
        "Connects to the ",
        link(FIGMA_DESKTOP_DOCS, "Figma desktop MCP server"),
        " on this computer (not Figma’s cloud OAuth server).",
      ],
      "Before you connect",
      [
        "Open a Design file in the Figma desktop app.",
        "Press Cmd+K (Ctrl+K on Windows) to open Quick actions.",
        "Search for “MCP” and choose “Enable desktop MCP server”.",
        "Leave Figma open, then click Connect.",
      ],
    ),
    row("Server URL", preset.url),
  );
}

function renderGrafanaMcpAuth(container, preset, server, manifest) {
  const local = !server || server.transport === "stdio";
  const mode = el("select", { id: "mcp-grafana-mode", class: "text-input" }, [
    el("option", { value: "instance", text: "Grafana instance (URL + service account)" }),
    el("option", { value: "cloud", text: "Grafana Cloud (OAuth)" }),
  ]);
  mode.value = local ? "instance" : "cloud";
  const runner = el("select", { id: "mcp-grafana-runner", class: "text-input" }, [
    el("option", { value: "docker", text: "Docker (grafana/mcp-grafana)" }),
    el("option", { value: "uvx", text: "uvx (requires uv)" }),
  ]);
  runner.value = server && server.command === "uvx" ? "uvx" : "docker";
  const ready = manifest && manifest.readiness && manifest.readiness.state === "ready";
  const args = (server && server.args) || [];
  const instance = el("div", { id: "mcp-grafana-instance-fields" }, [
    el("p", { class: "form-text" }, [
      "Runs the ",
      link(GRAFANA_MCP_DOCS, "open source Grafana MCP server"),
      " on this device. Use your Grafana root URL, including any subpath (e.g. ",
      el("code", { text: "https://grafana.example.com/grafana/" }),
      ").",
    ]),
    field("Launcher", runner),
    field(
      "Grafana URL",
      el("input", {
        id: "mcp-grafana-url",
        class: "text-input",
        type: "text",
        autocomplete: "off",
        placeholder: "https://grafana.example.com/grafana/",
        value: (server && server.env && server.env.GRAFANA_URL) || "",
      }),
    ),
    passwordField("mcp-grafana-token", "Service account token", ready ? STORED : "glsa_…"),
    el("label", { class: "check gap-12" }, [
      el("input", { id: "mcp-grafana-tls-skip", type: "checkbox", checked: args.includes("--tls-skip-verify") }),
      " Skip TLS certificate verification (insecure — use only for self-signed or private CAs)",
    ]),
  ]);
  const stack = server && server.request_headers ? grafanaStackOf(server.request_headers["X-Grafana-URL"]) : "";
  const cloud = el("div", { id: "mcp-grafana-cloud-fields" }, [
    text("Sign in via OAuth in your browser. Optionally enter your stack name to skip the URL step during authorization."),
    field(
      "Stack name (optional)",
      el("div", { class: "suffix-line" }, [
        el("input", { id: "mcp-grafana-stack", class: "text-input", type: "text", autocomplete: "off", placeholder: "your-stack", value: stack }),
        el("span", { class: "suffix", text: `.${GRAFANA_CLOUD_DOMAIN}` }),
      ]),
    ),
  ]);
  const sync = () => {
    instance.hidden = mode.value !== "instance";
    cloud.hidden = mode.value !== "cloud";
  };
  mode.addEventListener("change", sync);
  sync();
  container.append(field("Connection type", mode), instance, cloud);
}

function renderUserServer(container, server, manifest, connected) {
  if (server && server.transport === "http") container.append(row("URL", server.url || "—"));
  else {
    container.append(row("Command", (server && server.command) || "—"), row("Args", argsText(server && server.args)));
  }
  const secrets = (server && Array.isArray(server.secret_env) && server.secret_env) || [];
  if (secrets.length && !connected) {
    const ready = manifest && manifest.readiness && manifest.readiness.state === "ready";
    container.append(text("This server reads its secrets from its environment. Values are stored in your OS keychain."));
    secrets.forEach((name, i) => container.append(passwordField(`mcp-env-${i}`, name, ready ? STORED : undefined)));
  }
}

export function renderMcpAuthFields(id, container) {
  const preset = MCP_CATALOG.get(id) ?? null;
  const server = savedServerOf(id);
  const manifest = manifestOf(id);
  const connected = isConnected(manifest);
  if (!preset) {
    renderUserServer(container, server, manifest, connected);
    return;
  }
  if (runsOnDevice(preset) && preset.subdomain) {
    renderZendesk(container, preset, server, connected);
  } else if (runsOnDevice(preset)) {
    container.append(
      text("Runs locally on this device — no credentials to enter."),
      row("Command", preset.command),
      row("Args", argsText(preset.args)),
    );
  } else if (id === "mcp-figma") {
    renderFigma(container, preset, connected);
  } else if (preset.auth === "none" && preset.url) {
    container.append(
      text(
        connected
          ? "Connected. This is a public server, so there is no account to sign in to."
          : "Public server — no sign-in needed. Your requests are sent to the server below.",
      ),
      row("Server URL", preset.url),
    );
  } else if (preset.auth === "byo" && !connected) {
    container.append(text(preset.byoHint || "Connect your own workspace using your app's OAuth credentials."));
    appendPresetUrlField(container, preset, server);
    container.append(
      field(
        "Client ID",
        el("input", {
          id: "mcp-client-id",
          class: "text-input",
          type: "text",
          autocomplete: "off",
          value: (server && server.auth && server.auth.client_id) || "",
        }),
      ),
      passwordField("mcp-client-secret", "Client Secret", server ? STORED : undefined),
    );
  } else if (preset.auth === "headers" && !connected) {
    container.append(text("Enter your credentials. Values are stored in your OS keychain."));
    appendPresetUrlField(container, preset, server);
    preset.headers.forEach((h, i) =>
      container.append(passwordField(`mcp-header-${i}`, h.label || h.name, server ? STORED : undefined)),
    );
  } else if (preset.grafana && !connected) {
    renderGrafanaMcpAuth(container, preset, server, manifest);
  } else if (preset.grafana) {
    if (server && server.transport === "stdio") {
      container.append(
        row("URL", (server.env && server.env.GRAFANA_URL) || "—"),
        text("Connected with a service account token."),
      );
      if ((server.args || []).includes("--tls-skip-verify")) {
        container.append(text("TLS certificate verification is disabled for this connection."));
      }
    } else {
      container.append(text("Connected to Grafana Cloud via OAuth."));
    }
  } else if (!connected) {
    container.append(text("Sign in via OAuth in your browser — no credentials to enter."));
    appendPresetUrlField(container, preset, server);
  } else {
    container.append(text("Connected."));
  }
}

// ---- footer and connect ----------------------------------------------------------------------

function oauthAuth(preset, withClient) {
  const auth = { type: "oauth", scopes: [...(preset.scopes || [])] };
  if (preset.resource) auth.resource = preset.resource;
  if (preset.authorize_params) auth.authorize_params = { ...preset.authorize_params };
  if (withClient && preset.client_id) auth.client_id = preset.client_id;
  return auth;
}

function save(server, featured) {
  const args = { server };
  if (featured) args.featured = true;
  return call("save_mcp_server", args);
}

function presetBase(preset) {
  return { id: preset.server_id, display_name: preset.name };
}

// Saves what the form holds and gives the credentials for the connect, or throws Invalid.
async function prepareConnect(id, preset, server, manifest) {
  const credentials = { headers: {} };
  if (preset && preset.auth === "none" && preset.url && !runsOnDevice(preset)) {
    await save({ ...presetBase(preset), transport: "http", url: preset.url, auth: { type: "none" } }, true);
  } else if (runsOnDevice(preset)) {
    const env = {};
    if (preset.subdomain) {
      const name = zendeskSubdomain($("mcp-subdomain").value);
      if (!name) {
        throw new Invalid(`Enter your Zendesk subdomain, for example \u201cacme\u201d for acme.${ZENDESK_DOMAIN}.`);
      }
      env.ZENDESK_SUBDOMAIN = name;
    }
    await save({ ...presetBase(preset), transport: "stdio", command: preset.command, args: [...preset.args], env }, true);
  } else if (preset && preset.auth === "headers") {
    const values = preset.headers.map((_, i) => $(`mcp-header-${i}`).value.trim());
    if (!server && values.some((v) => !v)) throw new Invalid("All credentials are required.");
    const url = readPresetUrl(preset);
    const saved = {
      ...presetBase(preset),
      transport: "http",
      url,
      auth: { type: "headers", headers: preset.headers.map((h) => ({ name: h.name, prefix: h.prefix || "" })) },
    };
    if (preset.request_headers) saved.request_headers = { ...preset.request_headers };
    await save(saved, true);
    preset.headers.forEach((h, i) => {
      if (values[i]) credentials.headers[h.name] = values[i];
    });
  } else if (!preset) {
    const secrets = (server && Array.isArray(server.secret_env) && server.secret_env) || [];
    if (secrets.length) {
      const ready = manifest && manifest.readiness && manifest.readiness.state === "ready";
      const values = secrets.map((_, i) => $(`mcp-env-${i}`).value.trim());
      if (!ready && values.some((v) => !v)) throw new Invalid("Every secret environment variable needs a value.");
      credentials.env = {};
      secrets.forEach((name, i) => {
        if (values[i]) credentials.env[name] = values[i];
      });
    }
  } else if (preset.grafana && $("mcp-grafana-mode").value === "instance") {
    const url = normalizeGrafanaUrl($("mcp-grafana-url").value);
    const token = $("mcp-grafana-token").value.trim();
    if (!url) throw new Invalid("Grafana URL is required.");
    if (!server && !token) throw new Invalid("Service account token is required.");
    await save(
      grafanaInstanceServerConfig(preset, url, $("mcp-grafana-runner").value, $("mcp-grafana-tls-skip").checked),
      true,
    );
    if (token) credentials.env = { GRAFANA_SERVICE_ACCOUNT_TOKEN: token };
  } else if (preset.grafana) {
    const saved = { ...presetBase(preset), transport: "http", url: preset.url, auth: oauthAuth(preset, true) };
    const stack = $("mcp-grafana-stack").value.trim();
    if (stack) saved.request_headers = { "X-Grafana-URL": `https://${stack}.${GRAFANA_CLOUD_DOMAIN}` };
    await save(saved, true);
    if (preset.auth === "confidential" && preset.client_secret) credentials.client_secret = preset.client_secret;
  } else {
    const auth = oauthAuth(preset, false);
    const url = readPresetUrl(preset);
    if (preset.auth === "byo") {
      const clientId = $("mcp-client-id").value.trim();
      if (!clientId) throw new Invalid("Client ID is required.");
      auth.client_id = clientId;
      await save({ ...presetBase(preset), transport: "http", url, auth }, true);
      const secret = $("mcp-client-secret").value.trim();
      if (secret) credentials.client_secret = secret;
    } else {
      if (preset.client_id) auth.client_id = preset.client_id;
      await save({ ...presetBase(preset), transport: "http", url, auth }, true);
      if (preset.auth === "confidential" && preset.client_secret) credentials.client_secret = preset.client_secret;
    }
  }
  return credentials;
}

function opensBrowser(preset, server) {
  if (!preset) return Boolean(server && server.transport === "http" && server.auth && server.auth.type === "oauth");
  if (preset.grafana) return $("mcp-grafana-mode") ? $("mcp-grafana-mode").value === "cloud" : false;
  return preset.auth !== "headers" && preset.auth !== "none";
}

function connectMcp(id) {
  return withConnectionAttempt(id, async () => {
    const preset = MCP_CATALOG.get(id) ?? null;
    const server = savedServerOf(id);
    const manifest = manifestOf(id);
    let credentials;
    try {
      credentials = await prepareConnect(id, preset, server, manifest);
      const hint = preset && preset.connectHint;
      setModalMsg(hint || (opensBrowser(preset, server) ? "Opening browser to authorize…" : "Connecting…"), null, id);
      await connectConnector(id, credentials);
    } catch (error) {
      setModalMsg(errorText(error), "error", id);
      return;
    }
    setModalMsg("Connected.", "success", id);
    await refreshData();
    openConnectorModal(id);
  });
}

export function updateMcpActions(id) {
  const preset = MCP_CATALOG.get(id) ?? null;
  const server = savedServerOf(id);
  const manifest = manifestOf(id);
  const connected = isConnected(manifest);
  const primary = $("modal-primary");
  primary.textContent = connected ? "Connected" : "Connect";
  primary.disabled = connected;
  actions.primary = () => connectMcp(id);
  const name = getCatalogEntry(id).name;
  const canReset = Boolean(preset && server);
  const canRemove = Boolean(server && !preset);
  const remove = $("modal-remove");
  if (canReset || canRemove) {
    remove.hidden = false;
    remove.textContent = canReset ? "Reset" : "Remove";
    actions.remove = async () => {
      const question = canReset
        ? `Reset ${name}? This removes the saved server configuration and any stored OAuth tokens so you can connect again from scratch.`
        : `Remove ${name}? This disconnects it and deletes stored credentials.`;
      if (!window.confirm(question)) return;
      try {
        await call("remove_mcp_server", { serverId: server.id, featured: Boolean(preset) });
      } catch (error) {
        setModalMsg(errorText(error), "error", id);
        return;
      }
      closeDialog();
      await refreshData();
    };
  } else {
    remove.textContent = "Remove";
  }
  const disconnect = $("modal-disconnect");
  if (canReset) disconnect.hidden = true;
  else disconnect.hidden = !canForgetCredentials(manifest);
  actions.disconnect = async () => {
    if (!window.confirm(`Disconnect ${name} and delete its stored credentials?`)) return;
    try {
      await call("disconnect_connector", { connectorId: id });
    } catch (error) {
      setModalMsg(errorText(error), "error", id);
      return;
    }
    await refreshData();
    openConnectorModal(id);
  };
}

// ---- add-server dialog -----------------------------------------------------------------------

function mountAddMcpAuthFields(container) {
  const input = (id, placeholder, type = "text") =>
    el("input", { id, class: "text-input", type, placeholder, autocomplete: "off", spellcheck: "false" });
  const area = (id, placeholder, rows = 2) =>
    el("textarea", { id, class: "text-input", rows, placeholder, spellcheck: "false" });
  const transport = el("select", { id: "add-mcp-transport", class: "text-input" }, [
    el("option", { value: "stdio", text: "Local (command)" }),
    el("option", { value: "http", text: "Remote (HTTP)" }),
  ]);
  const authType = el("select", { id: "add-mcp-auth-type", class: "text-input" }, [
    el("option", { value: "oauth", text: "OAuth" }),
    el("option", { value: "token", text: "Token (static header)" }),
    el("option", { value: "none", text: "None (public server)" }),
  ]);
  const commandField = field("Command", input("add-mcp-command", "npx"));
  const authField = field("Auth", authType);
  const stdioFields = el("div", { id: "add-mcp-stdio-fields" }, [
    field("Args (one per line)", area("add-mcp-args", "-y\n@notionhq/notion-mcp-server", 3)),
    el("div", { class: "grid-2" }, [
      field("Environment", area("add-mcp-env", "LOG_LEVEL=info")),
      field("Secret environment", area("add-mcp-secret-env", "API_TOKEN=ntn_…")),
    ]),
    el("p", {
      class: "field-hint",
      text: "One KEY=VALUE per line. Environment is saved in plain text; secret values go to your OS keychain.",
    }),
  ]);
  const oauthFields = el("details", { id: "add-mcp-oauth-fields", class: "advanced" }, [
    el("summary", { text: "Advanced OAuth settings" }),
    field("Scopes", input("add-mcp-scopes", "comma-separated")),
    el("div", { class: "grid-2" }, [
      field("Client ID", input("add-mcp-client-id", "leave blank to auto-register")),
      field("Client secret", input("add-mcp-client-secret", undefined, "password")),
    ]),
  ]);
  const scheme = el("select", { id: "add-mcp-token-scheme", class: "text-input" }, [
    el("option", { value: "Bearer", text: "Bearer" }),
    el("option", { value: "Basic", text: "Basic" }),
  ]);
  const tokenFields = el("div", { id: "add-mcp-token-fields" }, [
    el("div", { class: "grid-token" }, [field("Scheme", scheme), field("Token", input("add-mcp-token", undefined, "password"))]),
    el("p", { class: "field-hint" }, [
      "Sent as ",
      el("code", { text: "Authorization: <scheme> <token>" }),
      ". For Basic, enter base64(user:token).",
    ]),
  ]);
  const httpFields = el("div", { id: "add-mcp-http-fields" }, [
    field("URL", input("add-mcp-url", "https://mcp.example.com/mcp")),
    oauthFields,
    tokenFields,
  ]);
  const sync = () => {
    const stdio = transport.value === "stdio";
    commandField.hidden = !stdio;
    stdioFields.hidden = !stdio;
    authField.hidden = stdio;
    httpFields.hidden = stdio;
    oauthFields.hidden = authType.value !== "oauth";
    tokenFields.hidden = authType.value !== "token";
    $("modal-keychain-note").hidden = !stdio && authType.value === "none";
  };
  transport.addEventListener("change", sync);
  authType.addEventListener("change", sync);
  container.append(
    el("div", { class: "grid-2" }, [field("ID", input("add-mcp-id", "notion")), field("Display name", input("add-mcp-name", "Notion"))]),
    field(
      "Description (optional)",
      area("add-mcp-description", "Search and read notes in your workspace."),
      "Shared with Ovra so it can suggest this server before you connect. Don't include credentials.",
    ),
    el("div", { class: "grid-3" }, [field("Transport", transport), commandField, authField]),
    stdioFields,
    httpFields,
  );
  sync();
}

export function openAddMcpModal() {
  if ($("add-mcp-btn").disabled) return;
  state.activeConnectorId = ADD_MCP_ID;
  $("modal-keychain-note").hidden = false;
  fillIconTile($("modal-icon"), { icon: "\u{1F517}", iconSrc: "images/connectors/mcp.svg" });
  $("modal-title").textContent = "Add MCP server";
  $("modal-reference-row").hidden = true;
  $("modal-description").textContent = "Register a Model Context Protocol server. Tools are discovered when you connect.";
  $("modal-status-dot").className = "dot dot-grey";
  $("modal-status-text").textContent = "Not configured";
  $("modal-status-msg").replaceChildren();
  $("modal-status-msg").className = "status-msg";
  $("tools-list").replaceChildren();
  $("tools-section-title").textContent = "";
  $("refresh-tools-bar").hidden = true;
  $("modal-disconnect").hidden = true;
  $("modal-remove").hidden = true;
  $("modal-tabs").hidden = true;
  for (const tab of document.querySelectorAll(".modal-tab")) tab.classList.toggle("active", tab.dataset.modalTab === "overview");
  $("modal-panel-overview").classList.add("active");
  $("modal-panel-functions").classList.remove("active");
  const primary = $("modal-primary");
  primary.textContent = "Add server";
  primary.disabled = false;
  actions.primary = addServer;
  actions.disconnect = null;
  actions.remove = null;
  const container = $("modal-auth-fields");
  container.replaceChildren();
  mountAddMcpAuthFields(container);
  openDialog();
}

function value(id) {
  return $(id).value.trim();
}

async function addServer() {
  const id = value("add-mcp-id");
  const name = value("add-mcp-name");
  const description = value("add-mcp-description");
  const transport = $("add-mcp-transport").value;
  if (!id || !name) {
    setModalMsg("ID and name are required.", "error", ADD_MCP_ID);
    return;
  }
  const base = { id, display_name: name };
  if (description) base.description = description;
  await withConnectionAttempt(`mcp-${id}`, async () => {
    const credentials = { headers: {} };
    try {
      let server;
      if (transport === "stdio") {
        const command = value("add-mcp-command");
        if (!command) throw new Invalid("Command is required.");
        const args = value("add-mcp-args")
          .split("\n")
          .map((a) => a.trim())
          .filter(Boolean);
        const env = parseEnvLines($("add-mcp-env").value);
        const secrets = parseEnvLines($("add-mcp-secret-env").value);
        if (!env || !secrets) throw new Invalid("Environment lines must be in KEY=VALUE form.");
        if (Object.values(secrets).some((v) => !v)) throw new Invalid("Every secret environment variable needs a value.");
        const secretNames = Object.keys(secrets);
        for (const n of secretNames) delete env[n];
        server = { ...base, transport: "stdio", command, args, env, secret_env: secretNames };
        credentials.env = secrets;
      } else {
        const url = value("add-mcp-url");
        if (!url) throw new Invalid("URL is required.");
        const kind = $("add-mcp-auth-type").value;
        let auth;
        if (kind === "token") {
          const token = value("add-mcp-token");
          if (!token) throw new Invalid("Token is required.");
          auth = { type: "token", scheme: $("add-mcp-token-scheme").value };
          credentials.token = token;
        } else if (kind === "none") {
          auth = { type: "none" };
        } else {
          const scopes = value("add-mcp-scopes")
            .split(",")
            .map((s) => s.trim())
            .filter(Boolean);
          auth = { type: "oauth", scopes };
          const clientId = value("add-mcp-client-id");
          const secret = value("add-mcp-client-secret");
          if (clientId) auth.client_id = clientId;
          if (clientId && secret) credentials.client_secret = secret;
        }
        server = { ...base, transport: "http", url, auth };
      }
      await call("save_mcp_server", { server });
      setModalMsg("Connecting…", null, ADD_MCP_ID);
      await connectConnector(`mcp-${id}`, credentials);
    } catch (error) {
      setModalMsg(errorText(error), "error", ADD_MCP_ID);
      if (!(error instanceof Invalid)) await refreshData();
      return;
    }
    if (state.activeConnectorId === ADD_MCP_ID) closeDialog();
    await refreshData();
  });
}
