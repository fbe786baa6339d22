import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { connectedManifest, deferred, notReadyManifest, settingsPage } from "./settings-fixture.mjs";

const ALWAYS_ALLOW_WARNING =
  "Always allow this tool?\n\nEmails, web pages and other outside content can contain hidden instructions. With this on, Ovra will use this tool without asking even after reading such content, including in scheduled tasks, so those instructions could make it send your data elsewhere or change your files.";

describe("settings page: connector states", () => {
  // statusLabel: the card's chip, and the failure detail its dialog shows.
  const cases = [
    { name: "ready", manifest: connectedManifest("luminance"), chip: "Connected", detail: null },
    { name: "warning", manifest: { ...connectedManifest("luminance"), status: { state: "warning", error: "token expires soon" } }, chip: "Connected with issues", detail: "token expires soon" },
    { name: "no secure storage", manifest: notReadyManifest("luminance", "Secure storage is unavailable"), chip: "Needs attention", detail: "Secure storage is unavailable" },
    { name: "failed activity", manifest: notReadyManifest("luminance", "Not connected", { activity: { state: "failed", error: "401 Unauthorized" } }), chip: "Connection failed", detail: "401 Unauthorized" },
    { name: "not connected yet", manifest: notReadyManifest("luminance", "Not connected yet"), chip: "Not connected", detail: null },
    { name: "no reason", manifest: notReadyManifest("luminance", undefined), chip: "Not connected", detail: null },
    { name: "another reason", manifest: notReadyManifest("luminance", "Instance not found"), chip: "Connection failed", detail: "Instance not found" },
    { name: "no manifest", manifest: null, chip: "Not connected", detail: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await settingsPage({ manifests: c.manifest ? [c.manifest] : [], pendingTab: "connectors" });
      assert.equal(page.chip("luminance"), c.chip);
      await page.click(page.card("luminance"));
      assert.equal(page.$("modal-status-text").textContent, c.chip);
      const message = page.message();
      if (c.detail === null) assert.equal(message.text, "");
      else assert.equal(message.details ?? message.body, c.detail);
    });
  }

  it("counts the active functions of a connected connector", async () => {
    const tools = [{ name: "a", policy: "auto_approve" }, { name: "b", policy: "disable" }, { name: "c" }];
    const page = await settingsPage({ manifests: [connectedManifest("luminance", tools)], pendingTab: "connectors" });
    assert.equal(page.card("luminance").querySelector(".card-functions").textContent, "2 functions active");
    assert.deepEqual(page.sections()[0], { title: "Connected", ids: ["luminance"] });
  });
});

describe("settings page: connector errors", () => {
  // humanizeConnectorError through the dialog's message area.
  const cases = [
    { id: "luminance", error: "Secure storage is unavailable: no keyring", title: "Cannot access saved credentials", body: "Allow Ovra to access your OS keychain, then try again." },
    { id: "mcp-figma", error: "Error sending request to http://127.0.0.1:3845/mcp", title: "Figma desktop MCP is not running" },
    { id: "mcp-linear", error: "OAuth client registration failed: server answered 403", title: "This MCP server does not accept Ovra yet" },
    { id: "mcp-linear", error: "registration failed: HTTP 403 Forbidden", title: "This MCP server does not accept Ovra yet" },
    { id: "mcp-linear", error: "403 before client registration failed", title: "Connection failed" },
    { id: "mcp-linear", error: "Connection refused (os error 111)", title: "Could not reach the MCP server", body: "Check that the server is running and the URL is correct, then try Connect again." },
    { id: "mcp-linear", error: "MCP INITIALIZE FAILED: bad json", title: "Could not reach the MCP server" },
    { id: "luminance", error: "enter your Luminance instance", title: "Connection failed", body: "enter your Luminance instance" },
  ];
  for (const c of cases) {
    it(`${c.id}: ${c.error}`, async () => {
      const manifest = notReadyManifest(c.id, "Not connected", { activity: { state: "failed", error: c.error } });
      const page = await settingsPage({ manifests: [manifest], pendingTab: `connectors/${c.id}` });
      const message = page.message();
      assert.equal(message.kind, "error");
      assert.equal(message.title, c.title);
      if (c.body) assert.equal(message.body, c.body);
      // The raw text stays reachable whenever the body does not show it.
      assert.equal(message.details, message.body === c.error ? null : c.error);
    });
  }
});

describe("settings page: list, filter and search", () => {
  it("the search mail com finds the mail connector; typing switches the filter to All", async () => {
    const page = await settingsPage({ pendingTab: "connectors" });
    await page.click(page.document.querySelector('[data-category="finance"]'));
    await page.type("connector-search", "m");
    assert.equal(page.document.querySelector(".filter-chip.active").dataset.category, "all");
    await page.type("connector-search", "mail com");
    assert.deepEqual(page.listedIds(), ["kavrin_mail"]);
    const all = page.document.querySelector('[data-category="all"]');
    assert.equal(all.querySelector(".chip-count").textContent, "1");
    assert.equal(page.document.querySelector('[data-category="finance"]').classList.contains("dim"), true);
  });

  it("one category without connected connectors shows one untitled section", async () => {
    const page = await settingsPage({ pendingTab: "connectors" });
    await page.click(page.document.querySelector('[data-category="finance"]'));
    const sections = page.sections();
    assert.equal(sections.length, 1);
    assert.equal(sections[0].title, "");
    assert.ok(sections[0].ids.includes("mcp-stripe"));
  });

  it("no match offers to add a custom server", async () => {
    const page = await settingsPage({ pendingTab: "connectors" });
    await page.type("connector-search", "zzz");
    assert.equal(page.$("connector-list").querySelector("p").textContent, "No connectors match \u201czzz\u201d.");
    await page.click(page.$("connector-list").querySelector(".link-btn"));
    assert.equal(page.$("modal-title").textContent, "Add MCP server");
  });

  it("user servers are listed after the catalog; experimental ones only with the flag", async () => {
    const servers = [
      { id: "notes", display_name: "Notes", transport: "stdio", command: "node", args: ["notes.js", "--stdio"], env: {}, secret_env: [] },
      { id: "slack", display_name: "Slack", transport: "http", url: "https://mcp.slack.com/mcp", auth: { type: "none" } },
    ];
    const off = await settingsPage({ servers, pendingTab: "connectors" });
    assert.equal(off.listedIds().includes("mcp-slack"), false);
    assert.equal(off.card("mcp-notes").querySelector(".card-description").textContent, "MCP server — node notes.js --stdio");
    const on = await settingsPage({ servers, pendingTab: "connectors", flags: { experimentalConnectors: true } });
    assert.ok(on.listedIds().includes("mcp-slack"));
  });

  it("load failures show red boxes and still list the catalog", async () => {
    const page = await settingsPage({
      pendingTab: "connectors",
      handlers: {
        get_tool_registry: () => { throw new Error("registry gone"); },
        is_secure_storage_available: () => false,
      },
    });
    const boxes = [...page.document.querySelectorAll(".error-box")].map((b) => b.textContent);
    assert.equal(boxes[0], "Failed to load connectors: registry gone");
    assert.match(boxes[1], /^Secure storage is unavailable on this system/);
    assert.equal(page.chip("filesystem"), "Not connected");
  });

  it("a missing icon image shows the emoji", async () => {
    const page = await settingsPage({ pendingTab: "connectors" });
    const img = page.card("filesystem").querySelector("img");
    img.dispatchEvent(new page.window.Event("error"));
    assert.equal(page.card("filesystem").querySelector(".icon-emoji").textContent, "\u{1F4C1}");
  });

  it("/ focuses the search, but types itself inside a field", async () => {
    const page = await settingsPage({ pendingTab: "connectors" });
    await page.key("/", {}, page.document.body);
    assert.equal(page.document.activeElement, page.$("connector-search"));
    const event = new page.window.KeyboardEvent("keydown", { key: "/", bubbles: true, cancelable: true });
    page.$("connector-search").dispatchEvent(event);
    assert.equal(event.defaultPrevented, false);
    // Escape in the field stays in the field.
    await page.type("connector-search", "git");
    await page.key("Escape", {}, page.$("connector-search"));
    assert.equal(page.$("connector-search").value, "");
    assert.deepEqual(page.shell.commands("close_settings_window"), []);
  });
});

describe("settings page: tools and policies", () => {
  const tools = () => [
    { name: "kavrin_mail__send_email", title: "Send email", policy: "ask" },
    { name: "github__list_pull_requests", description: "Lists pull requests." },
  ];

  it("names tools by title, else readably", async () => {
    const page = await settingsPage({ manifests: [connectedManifest("kavrin_mail", tools())], pendingTab: "connectors/kavrin_mail" });
    const names = [...page.document.querySelectorAll(".tool-name")].map((n) => n.textContent);
    assert.deepEqual(names, ["Send email", "List Pull Requests"]);
    assert.equal(page.$("tools-section-title").textContent, "Tools 2");
  });

  const policyCases = [
    { name: "ask sends set_tool_policy", click: "ask", confirm: true, sent: [["set_tool_policy", { connectorId: "kavrin_mail", toolName: "github__list_pull_requests", policy: "ask" }]], active: "ask" },
    { name: "always asks, then sends always_allow_tool", click: "always", confirm: true, sent: [["always_allow_tool", { connectorId: "kavrin_mail", toolName: "github__list_pull_requests" }]], active: "always" },
    { name: "declining always sends nothing", click: "always", confirm: false, sent: [], active: "auto_approve" },
    { name: "the current choice sends nothing", click: "auto_approve", confirm: true, sent: [], active: "auto_approve" },
  ];
  for (const c of policyCases) {
    it(c.name, async () => {
      const page = await settingsPage({
        manifests: [connectedManifest("kavrin_mail", tools())],
        pendingTab: "connectors/kavrin_mail",
        confirm: () => c.confirm,
      });
      const row = page.document.querySelector('[data-tool="github__list_pull_requests"]');
      await page.click(row.querySelector(`[data-policy="${c.click}"]`));
      const sent = page.shell.calls
        .filter((x) => x.command === "set_tool_policy" || x.command === "always_allow_tool")
        .map((x) => [x.command, JSON.parse(JSON.stringify(x.args))]);
      assert.deepEqual(sent, c.sent);
      assert.deepEqual(page.dialogs.confirms, c.click === "always" ? [ALWAYS_ALLOW_WARNING] : []);
      assert.equal(row.querySelector(".policy-btn.active").dataset.policy, c.active);
    });
  }

  it("a failed policy change keeps the previous choice and shows the error", async () => {
    const page = await settingsPage({
      manifests: [connectedManifest("kavrin_mail", tools())],
      pendingTab: "connectors/kavrin_mail",
      handlers: { set_tool_policy: () => { throw new Error("no such tool"); } },
    });
    const row = page.document.querySelector('[data-tool="kavrin_mail__send_email"]');
    await page.click(row.querySelector('[data-policy="disable"]'));
    assert.equal(row.querySelector(".policy-btn.active").dataset.policy, "ask");
    assert.equal(page.message().body, "Failed to update policy: no such tool");
  });

  it("moving away from always clears the always-allowed mark", async () => {
    const manifest = connectedManifest("kavrin_mail", tools(), { always_allowed: ["kavrin_mail__send_email"] });
    const page = await settingsPage({ manifests: [manifest], pendingTab: "connectors/kavrin_mail" });
    const row = page.document.querySelector('[data-tool="kavrin_mail__send_email"]');
    assert.equal(row.querySelector(".policy-btn.active").dataset.policy, "always");
    await page.click(row.querySelector('[data-policy="disable"]'));
    assert.equal(row.querySelector(".policy-btn.active").dataset.policy, "disable");
  });
});

describe("settings page: connection attempts", () => {
  // Linear signs in with OAuth: Connect saves the server, then connects inside an attempt.
  function linearPage({ save = () => null, connect = () => null, cancel = () => null } = {}) {
    return settingsPage({
      pendingTab: "connectors/mcp-linear",
      handlers: { save_mcp_server: save, connect_connector: connect, cancel_connector_connection: cancel },
    });
  }

  it("a cancel before the connect is sent sends nothing", async () => {
    const saving = deferred();
    const page = await linearPage({ save: () => saving.promise });
    await page.click("modal-primary");
    assert.equal(page.$("modal-disconnect").textContent, "Cancel connection");
    assert.equal(page.$("modal-primary").disabled, true);
    await page.click("modal-disconnect");
    assert.equal(page.$("modal-disconnect").textContent, "Cancelling…");
    saving.resolve(null);
    await page.idle();
    assert.deepEqual(page.shell.commands("connect_connector"), []);
    assert.deepEqual(page.shell.commands("cancel_connector_connection"), []);
    assert.equal(page.message().text, "Connection cancelled. You can try again.");
    assert.equal(page.$("modal-primary").disabled, false);
    assert.equal(page.$("modal-disconnect").hidden, true);
  });

  it("a double cancel during the connect sends one cancel with the attempt's id", async () => {
    const connecting = deferred();
    const page = await linearPage({ connect: () => connecting.promise });
    await page.click("modal-primary");
    const [connect] = page.shell.commands("connect_connector");
    assert.match(connect.args.attemptId, /^[0-9a-f-]{36}$/);
    assert.equal(page.message().text, "Opening browser to authorize…");
    await page.click("modal-disconnect");
    await page.click("modal-disconnect");
    assert.deepEqual(page.shell.commands("cancel_connector_connection").map((c) => c.args), [
      { connectorId: "mcp-linear", attemptId: connect.args.attemptId },
    ]);
    connecting.reject(new Error("authentication cancelled"));
    await page.idle();
    assert.equal(page.message().text, "Connection cancelled. You can try again.");
  });

  it("a failed cancel lets the attempt go on and shows the error", async () => {
    const connecting = deferred();
    const page = await linearPage({ connect: () => connecting.promise, cancel: () => { throw new Error("too late"); } });
    await page.click("modal-primary");
    await page.click("modal-disconnect");
    assert.equal(page.$("modal-disconnect").textContent, "Cancel connection");
    assert.equal(page.$("modal-disconnect").disabled, false);
    assert.equal(page.message().body, "too late");
    connecting.resolve(null);
    await page.idle();
    assert.equal(page.shell.commands("connect_connector").length, 1);
  });

  it("an attempt's messages stay in its own dialog", async () => {
    const connecting = deferred();
    const page = await linearPage({ connect: () => connecting.promise });
    await page.click("modal-primary");
    await page.click("modal-close");
    await page.click(page.card("luminance"));
    connecting.reject(new Error("Connection refused"));
    await page.idle();
    assert.equal(page.$("modal-title").textContent, "Luminance");
    assert.equal(page.message().text, "");
    assert.equal(page.$("modal-primary").disabled, false);
    assert.equal(page.$("modal-disconnect").hidden, true);
  });

  it("a second Connect while one runs is ignored", async () => {
    const connecting = deferred();
    const page = await linearPage({ connect: () => connecting.promise });
    await page.click("modal-primary");
    page.$("modal-primary").disabled = false;
    await page.click("modal-primary");
    assert.equal(page.shell.commands("save_mcp_server").length, 1);
    connecting.resolve(null);
    await page.idle();
  });

  it("refreshing tools reconnects with no credentials", async () => {
    const manifest = connectedManifest("mcp-linear", [{ name: "linear__list_issues" }]);
    const servers = [{ id: "linear", display_name: "Linear", transport: "http", url: "https://mcp.linear.app/mcp", auth: { type: "oauth", scopes: [] } }];
    const page = await settingsPage({ manifests: [manifest], servers, pendingTab: "connectors/mcp-linear" });
    await page.click("refresh-tools");
    const [connect] = page.shell.commands("connect_connector");
    assert.equal(connect.args.credentials, null);
    assert.equal(page.message().text, "Tools refreshed.");
    assert.equal(page.message().kind, "success");
  });
});
