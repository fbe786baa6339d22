// Set-up of the built-in connectors: the allowed folders, the shell switch, the mail bridge and
// Luminance. Folders and switches are account settings; mail and Luminance go to the connector.
import { $, call, el, errorText, field, state } from "./page.js";
import { persistAppSettings } from "./general.js";
import {
  connectConnector,
  manifestOf,
  openConnectorModal,
  refreshData,
  registerConnectorKind,
  renderConnectorList,
  setModalMsg,
} from "./connectors.js";
import { actions, closeDialog } from "./dialog.js";
import { isConnected, canForgetCredentials } from "./status.js";

const BUILTIN_IDS = new Set(["filesystem", "bash", "kavrin_mail", "luminance"]);
const STORED = "Stored — leave blank to keep";
// The maker's own page, on the build's maker domain (substituted when the pages are bundled).
const MAIL_BRIDGE_PAGE = `https://${__OVRA_MAKER_DOMAIN__}/mail/bridge`;

export function isBuiltinId(id) {
  return BUILTIN_IDS.has(id);
}

function storedConfig(id) {
  const manifest = manifestOf(id);
  const config = manifest && manifest.auth && manifest.auth.config;
  return config && typeof config === "object" ? config : {};
}

export function registerBuiltinConnectors() {
  registerConnectorKind({ owns: isBuiltinId, renderAuthFields: renderBuiltinAuthFields, updateActions: updateBuiltinActions });
}

function select(id, options, selected) {
  const node = el("select", { id, class: "text-input" });
  for (const [value, label] of options) node.append(el("option", { value, text: label, selected: value === selected }));
  node.value = options.some(([v]) => v === selected) ? selected : options[0][0];
  return node;
}

// ---- Filesystem and Shell --------------------------------------------------------------------

async function saveAndRedraw(id, success) {
  renderConnectorList();
  try {
    await persistAppSettings(true);
    if (success) setModalMsg(success, "success", id);
  } catch (error) {
    setModalMsg(errorText(error), "error", id);
  }
}

function redrawForm(id) {
  if (state.activeConnectorId !== id) return;
  const container = $("modal-auth-fields");
  container.replaceChildren();
  renderBuiltinAuthFields(id, container);
  updateModalActionsFor(id);
}

function updateModalActionsFor(id) {
  if (id === "bash") updateBuiltinActions(id);
}

function renderFilesystem(container) {
  const list = el("div", { id: "modal-path-list", class: "path-list" });
  if (state.roots.length === 0) list.append(el("div", { class: "path-row muted", text: "No folders added yet." }));
  for (const root of state.roots) {
    const remove = el("button", { class: "btn btn-small", type: "button", text: "Remove" });
    remove.addEventListener("click", () => {
      state.roots = state.roots.filter((r) => r !== root);
      redrawForm("filesystem");
      saveAndRedraw("filesystem");
    });
    list.append(el("div", { class: "path-row" }, [el("span", { class: "path-text", text: root }), remove]));
  }
  const add = el("button", { id: "modal-add-folder", class: "btn dashed", type: "button", text: "+ Add folder" });
  add.addEventListener("click", async () => {
    let picked;
    try {
      picked = await call("pick_directory");
    } catch (error) {
      setModalMsg(errorText(error), "error", "filesystem");
      return;
    }
    if (typeof picked !== "string" || picked === "" || state.roots.includes(picked)) return;
    state.roots = [...state.roots, picked];
    redrawForm("filesystem");
    await saveAndRedraw("filesystem");
  });
  const write = el("input", { id: "modal-fs-write", type: "checkbox", checked: state.writeEnabled });
  write.addEventListener("change", () => {
    state.writeEnabled = write.checked;
    saveAndRedraw(
      "filesystem",
      write.checked ? "File editing enabled — fs_write and fs_edit are now available." : "File editing disabled.",
    );
  });
  container.append(
    el("div", { class: "field" }, [el("span", { class: "field-label", text: "Allowed folders" }), list, add]),
    el("label", { class: "check gap-16" }, [write, " Allow the model to create and edit files in allowed folders"]),
  );
}

function renderBash(container) {
  const noFolder = state.roots.length === 0;
  const box = el("input", { id: "modal-bash-enabled", type: "checkbox", checked: state.bashEnabled, disabled: noFolder });
  box.addEventListener("change", () => {
    state.bashEnabled = box.checked;
    updateBuiltinActions("bash");
    saveAndRedraw("bash", box.checked ? "Shell access enabled — bash__run is now available to the model." : "Shell access disabled.");
  });
  container.append(
    el("p", {
      class: "form-text",
      text: "Shell commands start in a folder configured under Filesystem. They are not sandboxed and can access files outside those folders with Ovra’s permissions.",
    }),
    el("label", { class: "check gap-12" }, [box, " Allow the model to run shell commands"]),
  );
  if (noFolder) {
    container.append(el("p", { class: "form-text muted gap-12", text: "Add at least one allowed folder under Filesystem first." }));
  }
}

// ---- Mail ------------------------------------------------------------------------------------

const SECURITY_OPTIONS = [
  ["start_tls", "STARTTLS"],
  ["tls", "SSL/TLS"],
];

function renderKavrinMailAuth(container, config) {
  const username = typeof config.username === "string" ? config.username : "";
  const link = el("a", { href: MAIL_BRIDGE_PAGE, target: "_blank", rel: "noopener", text: "Kavrin Mail Bridge" });
  container.append(
    el("ol", { class: "steps plain" }, [
      el("li", {}, [el("strong", { text: "1." }), " Install and sign in to ", link, " (a paid Kavrin Mail plan is required)."]),
      el("li", {}, [
        el("strong", { text: "2." }),
        " In Bridge, open your account's ",
        el("strong", { text: "Mailbox details" }),
        " and copy the username, password, ports and security below. Use the Bridge password, not your Kavrin account password.",
      ]),
    ]),
    field("Bridge host", el("input", { id: "kavrin-host", class: "text-input", type: "text", value: "127.0.0.1", disabled: true })),
    field(
      "Bridge username",
      el("input", { id: "kavrin-username", class: "text-input", type: "text", value: username, autocomplete: "username" }),
    ),
    field(
      "Bridge password",
      el("input", {
        id: "kavrin-password",
        class: "text-input",
        type: "password",
        autocomplete: "current-password",
        placeholder: username ? STORED : "Password shown by Bridge",
      }),
    ),
    el("div", { class: "grid-2" }, [
      field(
        "IMAP port",
        el("input", { id: "kavrin-imap-port", class: "text-input", type: "number", min: 1, max: 65535, value: String(config.imap_port ?? 1143) }),
      ),
      field("IMAP security", select("kavrin-imap-security", SECURITY_OPTIONS, config.imap_security ?? "start_tls")),
      field(
        "SMTP port",
        el("input", { id: "kavrin-smtp-port", class: "text-input", type: "number", min: 1, max: 65535, value: String(config.smtp_port ?? 1025) }),
      ),
      field("SMTP security", select("kavrin-smtp-security", SECURITY_OPTIONS, config.smtp_security ?? "tls")),
    ]),
    el("p", {
      class: "form-text muted",
      text: "Can't connect? Make sure Bridge is running and signed in, and that the ports and security match Mailbox details.",
    }),
  );
}

function portOf(id) {
  const text = $(id).value.trim();
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

// ---- Luminance -------------------------------------------------------------------------------

const LUMINANCE_METHODS = [
  ["client_credentials", "Client ID and Secret (renews automatically)"],
  ["access_token", "Access token"],
];

function renderLuminanceAuth(container, config) {
  const instance = typeof config.instance_url === "string" ? config.instance_url : "";
  const method = config.auth === "access_token" ? "access_token" : "client_credentials";
  const storedFor = (m) => Boolean(instance) && config.auth === m;
  const secret = (id, type, fallback, m) =>
    el("input", { id, class: "text-input", type, autocomplete: "off", placeholder: storedFor(m) ? STORED : fallback });
  const methodSelect = select("luminance-auth", LUMINANCE_METHODS, method);
  const clientGroup = el("div", { id: "luminance-client-fields" }, [
    field("Client ID", secret("luminance-client-id", "text", "Service user Client ID", "client_credentials")),
    field("Client Secret", secret("luminance-client-secret", "password", "Service user Client Secret", "client_credentials")),
    el("p", { class: "form-text muted", text: "Ovra exchanges these for short-lived access tokens and renews them as needed." }),
  ]);
  const tokenGroup = el("div", { id: "luminance-token-fields" }, [
    field("Access token", secret("luminance-access-token", "password", "Access token", "access_token")),
    el("p", {
      class: "form-text muted",
      text: "Access tokens expire. When it does, paste a new one, or switch to Client ID and Secret.",
    }),
  ]);
  const sync = () => {
    clientGroup.hidden = methodSelect.value !== "client_credentials";
    tokenGroup.hidden = methodSelect.value !== "access_token";
  };
  methodSelect.addEventListener("change", sync);
  sync();
  container.append(
    el("p", {
      class: "form-text",
      text: "Uses the Luminance Public API with a service user. Ask your Luminance admin for a Client ID and Secret.",
    }),
    field(
      "Instance",
      el("input", {
        id: "luminance-instance",
        class: "text-input",
        type: "text",
        autocomplete: "off",
        value: instance,
        placeholder: "acme or https://acme.app.luminance.com",
      }),
    ),
    field("Sign in with", methodSelect),
    clientGroup,
    tokenGroup,
    el("p", {
      class: "form-text muted",
      text: "Luminance allows 100 API requests every 10 minutes. Changes and deletions ask for approval by default.",
    }),
  );
}

// ---- dispatch --------------------------------------------------------------------------------

export function renderBuiltinAuthFields(id, container) {
  if (id === "filesystem") renderFilesystem(container);
  else if (id === "bash") renderBash(container);
  else if (id === "kavrin_mail") renderKavrinMailAuth(container, storedConfig(id));
  else if (id === "luminance") renderLuminanceAuth(container, storedConfig(id));
}

async function connectAndReopen(id, credentials, progress) {
  setModalMsg(progress, null, id);
  try {
    await connectConnector(id, credentials);
  } catch (error) {
    setModalMsg(errorText(error), "error", id);
    return;
  }
  setModalMsg("Connected.", "success", id);
  await refreshData();
  openConnectorModal(id);
}

function disconnectAction(id, question) {
  return async () => {
    if (!window.confirm(question)) return;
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

export function updateBuiltinActions(id) {
  const primary = $("modal-primary");
  const connected = isConnected(manifestOf(id));
  if (id === "filesystem") {
    primary.textContent = "Done";
    actions.primary = closeDialog;
  } else if (id === "bash") {
    primary.textContent = state.bashEnabled ? "Enabled" : "Enable shell access";
    primary.disabled = state.roots.length === 0;
    actions.primary = async () => {
      if (state.roots.length === 0) return;
      state.bashEnabled = true;
      const box = $("modal-bash-enabled");
      if (box) box.checked = true;
      renderConnectorList();
      try {
        await persistAppSettings(true);
        closeDialog();
      } catch (error) {
        setModalMsg(errorText(error), "error", id);
      }
    };
  } else if (id === "kavrin_mail") {
    primary.textContent = connected ? "Save and test" : "Connect";
    actions.primary = () => {
      const username = $("kavrin-username").value.trim();
      const password = $("kavrin-password").value;
      const imap = portOf("kavrin-imap-port");
      const smtp = portOf("kavrin-smtp-port");
      if (!username || imap === null || smtp === null) {
        setModalMsg("Enter a username and valid IMAP and SMTP ports.", "error", id);
        return;
      }
      return connectAndReopen(
        id,
        {
          username,
          password,
          imap_port: imap,
          smtp_port: smtp,
          imap_security: $("kavrin-imap-security").value,
          smtp_security: $("kavrin-smtp-security").value,
        },
        "Testing IMAP and SMTP connections…",
      );
    };
    if (canForgetCredentials(manifestOf(id))) {
      actions.disconnect = disconnectAction(id, "Disconnect Kavrin Mail and delete its saved Bridge settings and password?");
    }
  } else if (id === "luminance") {
    primary.textContent = connected ? "Save and test" : "Connect";
    actions.primary = () => {
      const instance = $("luminance-instance").value.trim();
      if (!instance) {
        setModalMsg("Enter your Luminance instance.", "error", id);
        return;
      }
      return connectAndReopen(
        id,
        {
          instance,
          auth: $("luminance-auth").value,
          client_id: $("luminance-client-id").value,
          client_secret: $("luminance-client-secret").value,
          access_token: $("luminance-access-token").value,
        },
        "Checking your Luminance credentials…",
      );
    };
    if (canForgetCredentials(manifestOf(id))) {
      actions.disconnect = disconnectAction(id, "Disconnect Luminance and delete its saved instance and credentials?");
    }
  }
}
