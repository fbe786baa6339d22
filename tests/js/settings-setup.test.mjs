import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { connectedManifest, notReadyManifest, settingsPage } from "./settings-fixture.mjs";

const withRoots = (roots, extra = {}) => ({
  search_shortcut: "Ctrl+L",
  search_shortcut_enabled: true,
  launch_at_startup: false,
  filesystem_allowed_roots: roots,
  filesystem_write_enabled: false,
  bash_enabled: false,
  ...extra,
});

describe("settings page: folders and shell", () => {
  it("adds a picked folder and saves; a folder already listed or a cancelled picker changes nothing", async () => {
    const picks = ["/home/u/notes", "/home/u/notes", null];
    const page = await settingsPage({
      settings: withRoots([]),
      pendingTab: "connectors/filesystem",
      handlers: { pick_directory: () => picks.shift() },
    });
    assert.equal(page.$("modal-path-list").textContent, "No folders added yet.");
    await page.click("modal-add-folder");
    assert.deepEqual(page.native.settings.filesystem_allowed_roots, ["/home/u/notes"]);
    await page.click("modal-add-folder");
    await page.click("modal-add-folder");
    assert.equal(page.shell.commands("save_app_settings").length, 1);
    assert.deepEqual(
      [...page.document.querySelectorAll("#modal-path-list .path-text")].map((n) => n.textContent),
      ["/home/u/notes"],
    );
  });

  it("removing the last folder gates the shell and saves no folder", async () => {
    const page = await settingsPage({ settings: withRoots(["/srv/data"], { bash_enabled: false }), pendingTab: "connectors/filesystem" });
    await page.click(page.$("modal-path-list").querySelector("button"));
    assert.deepEqual(page.native.settings.filesystem_allowed_roots, []);
    await page.click("modal-close");
    await page.click(page.card("bash"));
    assert.equal(page.$("modal-bash-enabled").disabled, true);
    assert.equal(page.$("modal-primary").textContent, "Enable shell access");
    assert.equal(page.$("modal-primary").disabled, true);
    assert.match(page.$("modal-auth-fields").textContent, /Add at least one allowed folder under Filesystem first\./);
  });

  it("the write box saves and reports what it did", async () => {
    const page = await settingsPage({ settings: withRoots(["/srv"]), pendingTab: "connectors/filesystem" });
    await page.choose("modal-fs-write", true);
    assert.equal(page.native.settings.filesystem_write_enabled, true);
    assert.deepEqual(page.message(), { kind: "success", title: null, body: null, details: null, text: "File editing enabled — fs_write and fs_edit are now available." });
  });

  it("Enable shell access saves the switch and closes; a failed save keeps the dialog", async () => {
    let fail = true;
    const page = await settingsPage({
      settings: withRoots(["/srv"]),
      pendingTab: "connectors/bash",
      handlers: {
        save_app_settings: (args, native) => {
          if (fail) throw new Error("read-only file system");
          native.settings = args.settings;
          return null;
        },
      },
    });
    await page.click("modal-primary");
    assert.equal(page.modalOpen(), true);
    assert.equal(page.message().body, "read-only file system");
    fail = false;
    await page.click("modal-primary");
    assert.equal(page.native.settings.bash_enabled, true);
    assert.equal(page.modalOpen(), false);
  });
});

describe("settings page: mail set-up", () => {
  const portCases = [
    { name: "port 0", user: "me@kavrin.example", imap: "0", smtp: "1025" },
    { name: "port 65536", user: "me@kavrin.example", imap: "1143", smtp: "65536" },
    { name: "port 1.5", user: "me@kavrin.example", imap: "1.5", smtp: "1025" },
    { name: "no user name", user: "  ", imap: "1143", smtp: "1025" },
  ];
  for (const c of portCases) {
    it(`${c.name} is refused before anything is sent`, async () => {
      const page = await settingsPage({ pendingTab: "connectors/kavrin_mail" });
      page.$("kavrin-username").value = c.user;
      page.$("kavrin-imap-port").value = c.imap;
      page.$("kavrin-smtp-port").value = c.smtp;
      await page.click("modal-primary");
      assert.equal(page.message().body, "Enter a username and valid IMAP and SMTP ports.");
      assert.deepEqual(page.shell.commands("connect_connector"), []);
    });
  }

  it("the bridge link goes to the maker's page on the build's maker domain, in a new window", async () => {
    const { makerDomain } = await import("../../webview/tools/bundle-options.mjs");
    const page = await settingsPage({ pendingTab: "connectors/kavrin_mail" });
    const link = [...page.document.querySelectorAll("#modal-auth-fields a")].find((a) => a.textContent === "Kavrin Mail Bridge");
    assert.ok(link);
    assert.equal(link.getAttribute("href"), `https://${makerDomain()}/mail/bridge`);
    assert.equal(link.getAttribute("target"), "_blank");
  });

  it("a first set-up starts from the bridge's defaults and sends the credentials in order", async () => {
    const page = await settingsPage({ pendingTab: "connectors/kavrin_mail" });
    assert.deepEqual(
      ["kavrin-imap-port", "kavrin-imap-security", "kavrin-smtp-port", "kavrin-smtp-security"].map((id) => page.$(id).value),
      ["1143", "start_tls", "1025", "tls"],
    );
    assert.equal(page.$("kavrin-password").placeholder, "Password shown by Bridge");
    assert.equal(page.$("modal-primary").textContent, "Connect");
    page.$("kavrin-username").value = " me@kavrin.example ";
    page.$("kavrin-password").value = " bridge pass ";
    await page.click("modal-primary");
    const [connect] = page.shell.commands("connect_connector");
    assert.deepEqual(Object.keys(connect.args.credentials), ["username", "password", "imap_port", "smtp_port", "imap_security", "smtp_security"]);
    assert.deepEqual(connect.args, {
      connectorId: "kavrin_mail",
      credentials: { username: "me@kavrin.example", password: " bridge pass ", imap_port: 1143, smtp_port: 1025, imap_security: "start_tls", smtp_security: "tls" },
    });
  });

  it("a stored set-up keeps its password when the field is left blank", async () => {
    const config = { username: "me@kavrin.example", imap_port: 1144, smtp_port: 1026, imap_security: "tls", smtp_security: "start_tls" };
    const manifest = connectedManifest("kavrin_mail", [], { auth: { type: "credentials", config } });
    const page = await settingsPage({ manifests: [manifest], pendingTab: "connectors/kavrin_mail" });
    assert.equal(page.$("kavrin-password").placeholder, "Stored — leave blank to keep");
    assert.equal(page.$("modal-primary").textContent, "Save and test");
    await page.click("modal-primary");
    const [connect] = page.shell.commands("connect_connector");
    assert.deepEqual(connect.args.credentials, { ...config, password: "" });
  });

  it("Disconnect asks first and forgets the set-up", async () => {
    const manifest = connectedManifest("kavrin_mail");
    const page = await settingsPage({ manifests: [manifest], pendingTab: "connectors/kavrin_mail" });
    await page.click("modal-disconnect");
    assert.deepEqual(page.dialogs.confirms, ["Disconnect Kavrin Mail and delete its saved Bridge settings and password?"]);
    assert.deepEqual(page.shell.commands("disconnect_connector").map((c) => c.args), [{ connectorId: "kavrin_mail" }]);
  });
});

describe("settings page: Luminance set-up", () => {
  it("needs an instance", async () => {
    const page = await settingsPage({ pendingTab: "connectors/luminance" });
    await page.click("modal-primary");
    assert.equal(page.message().body, "Enter your Luminance instance.");
    assert.deepEqual(page.shell.commands("connect_connector"), []);
  });

  it("switching to an access token sends the method with whatever the hidden fields hold", async () => {
    const page = await settingsPage({ pendingTab: "connectors/luminance" });
    page.$("luminance-instance").value = " acme ";
    page.$("luminance-client-id").value = "id-1";
    await page.choose("luminance-auth", "access_token");
    assert.equal(page.$("luminance-client-fields").hidden, true);
    page.$("luminance-access-token").value = "tok";
    await page.click("modal-primary");
    const [connect] = page.shell.commands("connect_connector");
    assert.deepEqual(connect.args.credentials, { instance: "acme", auth: "access_token", client_id: "id-1", client_secret: "", access_token: "tok" });
    assert.equal(connect.args.attemptId, undefined, "not a cancellable attempt");
  });

  it("a connector error is shown as it comes", async () => {
    const page = await settingsPage({
      pendingTab: "connectors/luminance",
      handlers: { connect_connector: () => { throw "enter both the Client ID and the Client Secret"; } },
    });
    page.$("luminance-instance").value = "acme";
    await page.click("modal-primary");
    assert.deepEqual([page.message().title, page.message().body], ["Connection failed", "enter both the Client ID and the Client Secret"]);
  });
});

describe("settings page: featured MCP servers", () => {
  async function connect(id, fill = () => {}, options = {}) {
    const page = await settingsPage({ pendingTab: `connectors/${id}`, ...options });
    await fill(page);
    await page.click("modal-primary");
    return page;
  }
  const saved = (page) => page.shell.commands("save_mcp_server").map((c) => c.args);
  const credentials = (page) => page.shell.commands("connect_connector").map((c) => c.args.credentials);

  it("a public server is saved with no auth at its catalog URL", async () => {
    const page = await connect("mcp-pubmed");
    assert.deepEqual(saved(page), [
      { server: { id: "pubmed", display_name: "PubMed", transport: "http", url: "https://pubmed.lifescience-mcp.example/mcp", auth: { type: "none" } }, featured: true },
    ]);
    assert.deepEqual(credentials(page), [{ headers: {} }]);
  });

  it("a local server is saved as its command", async () => {
    const page = await connect("mcp-chrome-devtools");
    assert.deepEqual(saved(page)[0].server, {
      id: "chrome-devtools", display_name: "Chrome DevTools", transport: "stdio", command: "npx",
      args: ["-y", "chrome-devtools-mcp@1.9.0", "--no-usage-statistics"], env: {},
    });
  });

  const zendeskCases = [
    { typed: "https://Acme.zendesk.com/agent/home", env: { ZENDESK_SUBDOMAIN: "acme" } },
    { typed: "acme corp", error: "Enter your Zendesk subdomain, for example \u201cacme\u201d for acme.zendesk.com." },
  ];
  for (const c of zendeskCases) {
    it(`Zendesk subdomain ${c.typed}`, async () => {
      const page = await connect("mcp-zendesk", (p) => { p.$("mcp-subdomain").value = c.typed; });
      if (c.error) {
        assert.equal(page.message().body, c.error);
        assert.deepEqual(saved(page), []);
      } else {
        assert.deepEqual(saved(page)[0].server.env, c.env);
        assert.equal(page.shell.commands("connect_connector").length, 1);
      }
    });
  }

  const urlCases = [
    { id: "mcp-datadog", value: "https://mcp.datadoghq.eu/v1/mcp", url: "https://mcp.datadoghq.eu/v1/mcp" },
    { id: "mcp-databricks", value: "dbc-1.cloud.databricks.com/some/page", url: "https://dbc-1.cloud.databricks.com/ai-gateway/mcp-services/system.ai.dbsql" },
    { id: "mcp-databricks", value: "http://dbc-1.cloud.databricks.com", error: "Enter a valid workspace url, like https://dbc-1234abcd-5678.cloud.databricks.com." },
    { id: "mcp-snowflake", value: "https://org-acct.snowflakecomputing.com/api/v2/databases/D/schemas/S/mcp-servers/M/", url: "https://org-acct.snowflakecomputing.com/api/v2/databases/D/schemas/S/mcp-servers/M" },
    { id: "mcp-snowflake", value: "https://evil.example/api/v2/databases/D/schemas/S/mcp-servers/M", error: /^Enter a valid mcp server url, like https:/ },
  ];
  for (const c of urlCases) {
    it(`${c.id} URL ${c.value}`, async () => {
      const page = await connect(c.id, (p) => {
        p.$("mcp-instance-url").value = c.value;
        p.document.querySelectorAll("[id^=mcp-header-]").forEach((f) => { f.value = "secret"; });
      });
      if (c.error) {
        if (c.error instanceof RegExp) assert.match(page.message().body, c.error);
        else assert.equal(page.message().body, c.error);
        assert.deepEqual(saved(page), []);
      } else {
        assert.equal(saved(page)[0].server.url, c.url);
      }
    });
  }

  it("a saved Datadog URL that is not a known site shows US1", async () => {
    const servers = [{ id: "datadog", display_name: "Datadog", transport: "http", url: "https://elsewhere.example/mcp", auth: { type: "oauth", scopes: [] } }];
    const page = await settingsPage({ servers, pendingTab: "connectors/mcp-datadog" });
    assert.equal(page.$("mcp-instance-url").value, "https://mcp.datadoghq.com/v1/mcp");
  });

  it("header credentials go to the keychain, not the saved server", async () => {
    const page = await connect("mcp-snowflake", (p) => {
      p.$("mcp-instance-url").value = "https://a.snowflakecomputing.com/api/v2/databases/D/schemas/S/mcp-servers/M";
      p.$("mcp-header-0").value = " pat-123 ";
    });
    assert.deepEqual(saved(page)[0].server, {
      id: "snowflake", display_name: "Snowflake", transport: "http",
      url: "https://a.snowflakecomputing.com/api/v2/databases/D/schemas/S/mcp-servers/M",
      auth: { type: "headers", headers: [{ name: "Authorization", prefix: "Bearer " }] },
      request_headers: { "X-Snowflake-Authorization-Token-Type": "PROGRAMMATIC_ACCESS_TOKEN" },
    });
    assert.deepEqual(credentials(page), [{ headers: { Authorization: "pat-123" } }]);
    assert.doesNotMatch(JSON.stringify(saved(page)), /pat-123/);
  });

  it("a first header set-up needs every value", async () => {
    const page = await connect("mcp-polixis", (p) => { p.$("mcp-header-0").value = "t"; }, { flags: { experimentalConnectors: true } });
    assert.equal(page.message().body, "All credentials are required.");
    assert.deepEqual(saved(page), []);
  });

  const grafanaCases = [
    { runner: "uvx", args: ["mcp-grafana", "--tls-skip-verify"] },
    { runner: "docker", args: ["run", "--rm", "-i", "-e", "GRAFANA_URL", "-e", "GRAFANA_SERVICE_ACCOUNT_TOKEN", "grafana/mcp-grafana", "--tls-skip-verify", "-t", "stdio"] },
  ];
  for (const c of grafanaCases) {
    it(`Grafana with ${c.runner} and TLS skipping`, async () => {
      const page = await connect("mcp-grafana", async (p) => {
        await p.choose("mcp-grafana-runner", c.runner);
        p.$("mcp-grafana-url").value = " grafana.local/sub ";
        p.$("mcp-grafana-token").value = "glsa_x";
        p.$("mcp-grafana-tls-skip").checked = true;
      });
      const [{ server }] = saved(page);
      assert.deepEqual(server.args, c.args);
      assert.deepEqual(server.env, { GRAFANA_URL: "https://grafana.local/sub/" });
      assert.deepEqual(server.secret_env, ["GRAFANA_SERVICE_ACCOUNT_TOKEN"]);
      assert.deepEqual(credentials(page), [{ headers: {}, env: { GRAFANA_SERVICE_ACCOUNT_TOKEN: "glsa_x" } }]);
    });
  }

  it("Grafana Cloud signs in with OAuth and keeps the stack as a request header", async () => {
    const page = await connect("mcp-grafana", async (p) => {
      await p.choose("mcp-grafana-mode", "cloud");
      p.$("mcp-grafana-stack").value = " acme ";
    });
    assert.deepEqual(saved(page)[0].server, {
      id: "grafana", display_name: "Grafana", transport: "http", url: "https://mcp.grafana.com/mcp",
      auth: { type: "oauth", scopes: [] }, request_headers: { "X-Grafana-URL": "https://acme.grafana.net" },
    });
    assert.equal(page.message().text, "");
    const servers = [saved(page)[0].server];
    const again = await settingsPage({ servers, pendingTab: "connectors/mcp-grafana" });
    assert.deepEqual([again.$("mcp-grafana-mode").value, again.$("mcp-grafana-stack").value], ["cloud", "acme"]);
  });

  it("a bring-your-own client needs a client id; its secret goes only to the connect", async () => {
    const page = await connect("mcp-asana");
    assert.equal(page.message().body, "Client ID is required.");
    page.$("mcp-client-id").value = " app-1 ";
    page.$("mcp-client-secret").value = " s3 ";
    await page.click("modal-primary");
    assert.deepEqual(saved(page)[0].server.auth, { type: "oauth", scopes: [], resource: "https://mcp.asana.com/v2", client_id: "app-1" });
    assert.deepEqual(credentials(page), [{ headers: {}, client_secret: "s3" }]);
  });

  it("a featured server saved before offers Reset instead of Disconnect", async () => {
    const servers = [{ id: "linear", display_name: "Linear", transport: "http", url: "https://mcp.linear.app/mcp", auth: { type: "oauth", scopes: [] } }];
    const page = await settingsPage({ servers, manifests: [connectedManifest("mcp-linear")], pendingTab: "connectors/mcp-linear" });
    assert.equal(page.$("modal-remove").textContent, "Reset");
    assert.equal(page.$("modal-disconnect").hidden, true);
    assert.equal(page.$("modal-primary").textContent, "Connected");
    await page.click("modal-remove");
    assert.match(page.dialogs.confirms[0], /^Reset Linear\? This removes the saved server configuration/);
    assert.deepEqual(page.shell.commands("remove_mcp_server").map((c) => c.args), [{ serverId: "linear", featured: true }]);
    assert.equal(page.modalOpen(), false);
  });
});

describe("settings page: user MCP servers", () => {
  async function addDialog() {
    const page = await settingsPage({ pendingTab: "connectors" });
    await page.click("add-mcp-btn");
    return page;
  }
  const fill = (page, values) => {
    for (const [id, value] of Object.entries(values)) page.$(id).value = value;
  };

  it("ID and name are required, shown as a failed connection", async () => {
    const page = await addDialog();
    await page.click("modal-primary");
    assert.deepEqual([page.message().title, page.message().body], ["Connection failed", "ID and name are required."]);
  });

  const envCases = [
    { name: "a secret without a value", secret: "TOKEN=", error: "Every secret environment variable needs a value." },
    { name: "a line without =", env: "JUSTTEXT", error: "Environment lines must be in KEY=VALUE form." },
    { name: "a line starting with =", env: "=x", error: "Environment lines must be in KEY=VALUE form." },
  ];
  for (const c of envCases) {
    it(`${c.name} is refused`, async () => {
      const page = await addDialog();
      fill(page, { "add-mcp-id": "notes", "add-mcp-name": "Notes", "add-mcp-command": "node", "add-mcp-env": c.env ?? "", "add-mcp-secret-env": c.secret ?? "" });
      await page.click("modal-primary");
      assert.equal(page.message().body, c.error);
      assert.deepEqual(page.shell.commands("save_mcp_server"), []);
    });
  }

  it("a local server is saved with its secrets kept apart, then connected and the dialog closes", async () => {
    const page = await addDialog();
    fill(page, {
      "add-mcp-id": "notes",
      "add-mcp-name": " Notes ",
      "add-mcp-command": " node ",
      "add-mcp-args": " server.js \n\n --stdio ",
      "add-mcp-env": "LOG=info\nTOKEN=plain\nLOG = debug",
      "add-mcp-secret-env": "TOKEN = s3cret",
    });
    await page.click("modal-primary");
    assert.deepEqual(page.shell.commands("save_mcp_server").map((c) => c.args), [
      { server: { id: "notes", display_name: "Notes", transport: "stdio", command: "node", args: ["server.js", "--stdio"], env: { LOG: "debug" }, secret_env: ["TOKEN"] } },
    ]);
    assert.deepEqual(page.shell.commands("connect_connector").map((c) => [c.args.connectorId, c.args.credentials]), [
      ["mcp-notes", { headers: {}, env: { TOKEN: "s3cret" } }],
    ]);
    assert.equal(page.modalOpen(), false);
  });

  const httpCases = [
    { name: "oauth with a secret but no client id sends no secret", auth: "oauth", values: { "add-mcp-scopes": "read, ,write", "add-mcp-client-secret": "s" }, saved: { type: "oauth", scopes: ["read", "write"] }, credentials: { headers: {} } },
    { name: "oauth with both sends the secret", auth: "oauth", values: { "add-mcp-client-id": "cid", "add-mcp-client-secret": "s" }, saved: { type: "oauth", scopes: [], client_id: "cid" }, credentials: { headers: {}, client_secret: "s" } },
    { name: "a token goes to the connect", auth: "token", values: { "add-mcp-token": " tk " }, saved: { type: "token", scheme: "Bearer" }, credentials: { headers: {}, token: "tk" } },
    { name: "no auth", auth: "none", values: {}, saved: { type: "none" }, credentials: { headers: {} } },
  ];
  for (const c of httpCases) {
    it(c.name, async () => {
      const page = await addDialog();
      await page.choose("add-mcp-transport", "http");
      await page.choose("add-mcp-auth-type", c.auth);
      fill(page, { "add-mcp-id": "docs", "add-mcp-name": "Docs", "add-mcp-description": " Team docs ", "add-mcp-url": "https://docs.example/mcp", ...c.values });
      await page.click("modal-primary");
      assert.deepEqual(page.shell.commands("save_mcp_server")[0].args.server, {
        id: "docs", display_name: "Docs", description: "Team docs", transport: "http", url: "https://docs.example/mcp", auth: c.saved,
      });
      assert.deepEqual(page.shell.commands("connect_connector")[0].args.credentials, c.credentials);
      assert.equal(page.$("modal-keychain-note").hidden, c.auth === "none");
    });
  }

  it("a failed connect keeps the saved server listed and shows the error in the add dialog", async () => {
    const page = await settingsPage({
      pendingTab: "connectors",
      handlers: {
        save_mcp_server: (args, native) => {
          native.servers = [...native.servers, args.server];
          return null;
        },
        connect_connector: () => { throw "MCP initialize failed: spawn node ENOENT"; },
      },
    });
    await page.click("add-mcp-btn");
    fill(page, { "add-mcp-id": "notes", "add-mcp-name": "Notes", "add-mcp-command": "node" });
    await page.click("modal-primary");
    assert.equal(page.$("modal-title").textContent, "Add MCP server");
    assert.equal(page.message().title, "Could not reach the MCP server");
    assert.ok(page.listedIds().includes("mcp-notes"));
    assert.equal(page.$("modal-disconnect").hidden, true);
  });

  it("a user server asks for its secrets and can be removed", async () => {
    const servers = [{ id: "notes", display_name: "Notes", transport: "stdio", command: "node", args: [], env: {}, secret_env: ["TOKEN"] }];
    const page = await settingsPage({ servers, manifests: [notReadyManifest("mcp-notes", "Not connected")], pendingTab: "connectors/mcp-notes" });
    await page.click("modal-primary");
    assert.equal(page.message().body, "Every secret environment variable needs a value.");
    page.$("mcp-env-0").value = "v";
    await page.click("modal-primary");
    assert.deepEqual(page.shell.commands("connect_connector")[0].args.credentials, { headers: {}, env: { TOKEN: "v" } });
    assert.deepEqual(page.shell.commands("save_mcp_server"), [], "nothing saved");
    assert.equal(page.$("modal-remove").textContent, "Remove");
    await page.click("modal-remove");
    assert.deepEqual(page.shell.commands("remove_mcp_server").map((c) => c.args), [{ serverId: "notes", featured: false }]);
  });
});
