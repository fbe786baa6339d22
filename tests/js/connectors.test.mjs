import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, run, settle } from "./helpers.mjs";
import { hostedWindow, logLines } from "./bridge-helpers.mjs";

const tool = (name, extra = {}) => ({
  name,
  title: name,
  description: `Does ${name}`,
  input_schema: { type: "object", properties: { q: { type: "string" } } },
  ...extra,
});
const manifest = (id, tools, extra = {}) => ({
  id,
  display_name: id.toUpperCase(),
  description: "",
  enabled: true,
  readiness: { state: "ready" },
  status: { state: "ready" },
  tools,
  ...extra,
});

const REGISTRY = [
  manifest("echo", [tool("ask"), tool("hidden", { policy: "disable" })]),
  manifest("blocked", [tool("wait")], { readiness: { state: "blocked", reason: "needs setup" } }),
  manifest("off", [tool("nap")], { enabled: false }),
  manifest("bash", [tool("run")]),
];
const BUILTIN = [{ name: "tool_results__read", description: "Read a stored result", input_schema: { type: "object" } }];

// A desktop page whose native side answers from `registry`; `overrides` answer single commands.
async function desktopPage({ registry = REGISTRY, overrides = {}, identity } = {}) {
  const shell = fakeShell((command, args) => {
    if (command in overrides) return overrides[command](args);
    if (command === "get_tool_registry") return JSON.parse(JSON.stringify(registry));
    if (command === "get_builtin_tools") return JSON.parse(JSON.stringify(BUILTIN));
    if (command === "get_desktop_feature_flags") return { experimentalConnectors: false };
    if (command === "invoke_tool") return { value: { echoed: args.input }, file_transport: false };
    return null;
  });
  const window = hostedWindow({ shell });
  const events = [];
  for (const name of [
    "ovra:connectors-ready",
    "ovra:tools-changed",
    "ovra:tool-approval-request",
    "ovra:tool-approval-resolved",
    "ovra:connector-added",
    "ovra:connector-removed",
  ]) {
    window.addEventListener(name, (e) => events.push({ name, detail: JSON.parse(JSON.stringify(e.detail)) }));
  }
  await run(window, "bridges/connectors.js");
  if (identity) window.__ovraAccountIdentity = { resolve: () => ({ userId: identity }) };
  await window.OvraConnectors.ready.catch(() => {});
  await settle(window);
  return { window, shell, events, bridge: window.OvraConnectors };
}

// Page values live in the page's realm: compare copies made in this one.
const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const names = (tools) => Array.from(tools, (t) => t.name);
const eq = (actual, expected, message) => assert.deepEqual(copy(actual), expected, message);

describe("connectors bridge: tool lists", () => {
  it("offers only ready connectors' tools, never a disabled tool, and announces each reload", async () => {
    const { bridge, events } = await desktopPage();
    eq(names(bridge.getNativeTools()), ["echo__ask", "blocked__wait", "bash__run", "tool_results__read"]);
    eq(names(bridge.getAvailableTools()), ["echo__ask", "bash__run", "tool_results__read"]);
    eq(
      bridge.getOpenAITools().map((t) => t.function.name),
      ["echo__ask", "bash__run", "tool_results__read"],
    );
    eq(copy(bridge.getAvailableTools()[2]).connector_id, "tool_results");
    eq(
      bridge.getConnectors().map((m) => m.id),
      ["echo", "off", "bash"],
      "getConnectors looks at readiness only",
    );
    // Enabled but blocked: native, yet not offered to the model.
    assert.equal(bridge.isNativeTool("blocked__wait"), true);
    assert.equal(bridge.isAvailableTool("blocked__wait"), false);
    eq(
      events.map((e) => e.name),
      ["ovra:connectors-ready", "ovra:tools-changed"],
    );
    eq(events[1].detail.openaiTools, copy(bridge.getOpenAITools()));

    const catalog = bridge.getCatalog();
    const echo = catalog.connectors.find((c) => c.id === "echo");
    eq(
      echo.tools.map((t) => t.name),
      ["ask", "hidden"],
      "the catalog lists a disabled tool under its connector",
    );
    assert.equal(echo.category, "custom");
    assert.equal(echo.registered, true);
    assert.equal(catalog.connectors.find((c) => c.id === "mcp-biorxiv").icon, undefined, "no icon file for it");
    assert.equal(catalog.connectors.some((c) => c.id === "mcp-slack"), false, "experimental entries stay out");
    assert.equal(catalog.categories[0].label, "This device");
  });

  it("answers a model call of a blocked tool or a non-browser alias with the not-available message", async () => {
    const { bridge, shell } = await desktopPage();
    for (const name of ["blocked__wait", "bash_run", "echo__hidden"]) {
      const message = copy(await bridge.executeToolCall({ id: "c1", function: { name, arguments: "{}" } }));
      eq(message, {
        role: "tool",
        tool_call_id: "c1",
        name,
        content: JSON.stringify({ error: `Native tool "${name}" is not available (connector may need setup)` }),
        is_error: true,
      });
    }
    eq(shell.commands("invoke_tool"), []);
    // Called directly, the alias runs the tool.
    await bridge.dispatchNativeTool("bash_run", { command: "ls" });
    eq(shell.commands("invoke_tool").map((c) => c.args), [
      { connectorId: "bash", toolName: "run", input: { command: "ls" }, fileTransport: false },
    ]);
    await assert.rejects(bridge.dispatchNativeTool("plain", {}), { message: "Invalid native tool name: plain" });
  });

  it("keeps the last good lists when a reload fails half way, and dispatches nothing", async () => {
    let failBuiltins = false;
    const page = await desktopPage({
      overrides: {
        get_builtin_tools: () => {
          if (failBuiltins) throw "registry lock poisoned";
          return BUILTIN;
        },
      },
    });
    const before = names(page.bridge.getAvailableTools());
    failBuiltins = true;
    await assert.rejects(page.bridge.loadRegistry(), (e) => e === "registry lock poisoned");
    eq(names(page.bridge.getAvailableTools()), before);
    assert.equal(page.events.length, 2, "only the start-up's two events");
  });

  it("fails the start-up without listeners when the first load fails, and lets init try again", async () => {
    let broken = true;
    const page = await desktopPage({
      overrides: {
        get_tool_registry: () => {
          if (broken) throw "no account is signed in";
          return REGISTRY;
        },
      },
    });
    await assert.rejects(page.bridge.ready, (e) => e === "no account is signed in");
    eq(logLines(page.shell), [
      { level: "warn", message: "[OvraConnectors] init failed: no account is signed in" },
    ]);
    page.shell.emit("connectors:changed", null);
    await settle(page.window);
    assert.equal(page.shell.commands("get_tool_registry").length, 1, "no listener was registered");

    broken = false;
    await page.bridge.init();
    eq(names(page.bridge.getAvailableTools()), ["echo__ask", "bash__run", "tool_results__read"]);
    page.shell.emit("connectors:changed", null);
    await settle(page.window);
    assert.equal(page.shell.commands("get_tool_registry").length, 3, "the event reloads now");
  });
});

describe("connectors bridge: commands and the account", () => {
  it("adds the account id to the eight account-scoped commands only, once it is known", async () => {
    const page = await desktopPage();
    // The first load left before the identity bridge existed.
    eq(page.shell.commands("get_tool_registry")[0].args, {});
    page.window.__ovraAccountIdentity = { resolve: () => ({ userId: "user-7", signal: "llid", slot: 0 }) };
    const b = page.bridge;
    await b.loadRegistry();
    await b.setConnectorEnabled("echo", false);
    await b.setToolPolicy("echo", "ask", "auto_approve");
    await b.respondToolApproval("r1", true);
    await b.connectConnector("kavrin_mail", { password: "x" });
    await b.disconnectConnector("kavrin_mail");
    await b.executeToolCall({ id: "1", name: "echo__ask", arguments: { a: 1 } }, null, { conversationId: "conv-1" });
    await b.openSettings();
    const sent = page.shell.calls.slice(3).map((c) => [c.command, c.args === undefined ? "none" : c.args]);
    eq(sent, [
      ["get_tool_registry", { userId: "user-7" }],
      ["get_desktop_feature_flags", "none"],
      ["get_builtin_tools", { userId: "user-7" }],
      ["set_connector_enabled", { connectorId: "echo", enabled: false, userId: "user-7" }],
      ["set_tool_policy", { connectorId: "echo", toolName: "ask", policy: "auto_approve", userId: "user-7" }],
      ["respond_tool_approval", { requestId: "r1", approved: true, always: false }],
      ["connect_connector", { connectorId: "kavrin_mail", credentials: { password: "x" }, userId: "user-7" }],
      ["disconnect_connector", { connectorId: "kavrin_mail", userId: "user-7" }],
      [
        "invoke_tool",
        {
          connectorId: "echo",
          toolName: "ask",
          input: { a: 1 },
          fileTransport: true,
          conversationId: "conv-1",
          userId: "user-7",
        },
      ],
      ["open_settings_window", { source: "app-ui", tab: null }],
    ]);
  });

  it("opens the settings on a tab or a connector, and refuses a malformed connector id", async () => {
    const page = await desktopPage();
    const cases = [
      { args: [], want: { tab: null } },
      { args: ["general"], want: { tab: "general" } },
      { args: ["general", "mcp-linear"], want: { tab: "connectors/mcp-linear" } },
      { args: [null, "Mail"], error: "Invalid connector id." },
      { args: [null, "kavrin mail"], error: "Invalid connector id." },
      { args: [null, "x".repeat(65)], error: "Invalid connector id." },
    ];
    for (const c of cases) {
      const before = page.shell.commands("open_settings_window").length;
      if (c.error) {
        await assert.rejects(page.bridge.openSettings(...c.args), { message: c.error }, JSON.stringify(c.args));
        assert.equal(page.shell.commands("open_settings_window").length, before);
      } else {
        await page.bridge.openSettings(...c.args);
        eq(page.shell.commands("open_settings_window").at(-1).args, { source: "app-ui", ...c.want });
      }
    }
  });
});

describe("connectors bridge: tool calls", () => {
  it("turns answers into tool messages: plain, file transfer, and bounded errors", async () => {
    const multibyte = "é😀".repeat(10000); // 40000 UTF-16 units, 60000 UTF-8 bytes
    const ascii = "a".repeat(20000) + "b".repeat(20000);
    let answer;
    const page = await desktopPage({
      overrides: {
        invoke_tool: () => {
          if (answer instanceof Error) throw answer;
          return answer;
        },
      },
    });
    const call = (id) => page.bridge.executeToolCall({ id, function: { name: "echo__ask", arguments: "" } });

    answer = { value: "plain text", file_transport: false };
    eq(copy(await call("a")), { role: "tool", tool_call_id: "a", name: "echo__ask", content: "plain text" });
    answer = { value: { files: [{ id: "f" }] }, file_transport: true };
    eq(copy(await call("b")), {
      role: "tool",
      tool_call_id: "b",
      name: "echo__ask",
      content: "[File conversion pending]",
      fileTransfer: { files: [{ id: "f" }] },
    });

    answer = new Error("short failure");
    const short = copy(await call("c"));
    assert.equal(short.is_error, true);
    assert.equal(short.content, JSON.stringify({ error: "short failure" }), "a fitting error is not cut");

    const encoder = new TextEncoder();
    for (const message of [ascii, multibyte]) {
      answer = new Error(message);
      const bounded = copy(await call("d"));
      assert.equal(bounded.is_error, true);
      assert.ok(encoder.encode(bounded.content).length <= 32000);
      const { error } = JSON.parse(bounded.content);
      const [head, tail, ...rest] = error.split("\n[Tool error truncated; middle omitted.]\n");
      assert.equal(rest.length, 0, "the notice appears once");
      assert.ok(message.startsWith(head) && message.endsWith(tail));
      assert.equal(Array.from(tail).length, Math.floor((Array.from(head).length + Array.from(tail).length) / 4));
      assert.ok(!/[\uD800-\uDBFF]$/.test(head) && !/^[\uDC00-\uDFFF]/.test(tail), "never cut inside a character");
      assert.equal(encoder.encode(bounded.content).length > 31900, true, "it keeps as much as fits");
    }
  });

  it("rejects a call without a name or with unparsable arguments", async () => {
    const { bridge } = await desktopPage();
    await assert.rejects(bridge.executeToolCall({ id: "x", function: { arguments: "{}" } }), {
      message: "Tool call is missing function name",
    });
    await assert.rejects(bridge.executeToolCalls([{ name: "echo__ask", arguments: "{oops" }]), (e) =>
      e.message.startsWith("Invalid tool call arguments JSON: "),
    );
    eq(await bridge.executeToolCalls([]), []);
    eq(await bridge.executeToolCalls("not a list"), []);
  });
});

describe("connectors bridge: native events", () => {
  it("turns approval and connector events into window events", async () => {
    const page = await desktopPage();
    page.events.length = 0;
    page.shell.emit("tool:approval_request", {
      request_id: "r1",
      connector_id: "echo",
      tool_name: "ask",
      input: { m: 1 },
      reason: "first use",
      conversation_id: "conv",
    });
    page.shell.emit("tool:approval_request", { request_id: "r2", connector_id: "echo", tool_name: "ask", input: {}, conversation_id: "" });
    page.shell.emit("tool:approval_resolved", { request_id: "r1", approved: false, conversation_id: "conv" });
    const telemetry = [
      { action: "added", kind: "catalog" },
      { action: "removed", kind: "mcp" },
      { action: "added", kind: "builtin" },
      { action: "renamed", kind: "mcp" },
      null,
    ];
    for (const payload of telemetry) page.shell.emit("telemetry:connector", payload);
    eq(page.events, [
      {
        name: "ovra:tool-approval-request",
        detail: { requestId: "r1", connectorId: "echo", toolName: "ask", input: { m: 1 }, reason: "first use", conversationId: "conv" },
      },
      { name: "ovra:tool-approval-request", detail: { requestId: "r2", connectorId: "echo", toolName: "ask", input: {} } },
      { name: "ovra:tool-approval-resolved", detail: { requestId: "r1", approved: false, conversationId: "conv" } },
      { name: "ovra:connector-added", detail: { kind: "catalog" } },
      { name: "ovra:connector-removed", detail: { kind: "mcp" } },
    ]);
  });
});

describe("connectors bridge: scheduled runs", () => {
  it("remembers the last 64 runs and gives an unknown run no tools at all", async () => {
    const page = await desktopPage({
      overrides: { register_schedule_execution_context: (args) => ({ connectionId: "c", runId: args.runId }) },
    });
    const b = page.bridge;
    const register = (runId, extra = {}) => b.registerScheduleExecutionContext({ runId, connectorIds: ["echo", "bash"], ...extra });
    for (let i = 1; i <= 64; i++) await register(`run-${i}`);
    await register("run-1"); // again: now the newest
    await register("run-65");
    eq(b.getOpenAITools({ runId: "run-2" }), [], "the oldest was dropped");
    eq(b.getOpenAITools({ runId: "never" }), []);
    eq(
      b.getOpenAITools({ runId: "run-1" }).map((t) => t.function.name),
      ["echo__ask", "bash__run"],
      "built-in tools only when their connector is granted",
    );

    await register("ro", { readOnlyConnectorIds: ["bash"] });
    eq(b.getOpenAITools({ runId: "ro" }).map((t) => t.function.name), ["echo__ask"]);
  });
});

describe("connectors bridge: outside the desktop", () => {
  it("falls back to the page's own fetch when the gateway is missing", async () => {
    const window = hostedWindow({});
    const requests = [];
    window.fetch = async (url, options = {}) => {
      requests.push({ url: String(url), credentials: options.credentials });
      if (String(url).startsWith("/api/connectors")) return new Response("missing", { status: 404 });
      return new Response(
        "<html><head><title>t</title></head><body><script>x()</script><h1>Hello</h1>\n\n<p>world</p></body></html>",
        { status: 200, headers: { "content-type": "text/html" } },
      );
    };
    await run(window, "bridges/connectors.js");
    const b = window.OvraConnectors;
    await b.ready;
    assert.equal(b.isBrowser, true);
    assert.equal(window.__OVRA__, undefined, "no page API object is made outside the desktop");
    eq(b.getOpenAITools().map((t) => t.function.name), ["browser__fetch"]);

    const message = await b.executeToolCall({ id: "1", name: "browser_fetch", arguments: { url: "https://example.test/" } });
    eq(JSON.parse(message.content), {
      url: "https://example.test/",
      status: 200,
      content_type: "text/html",
      format: "text",
      content: "Hello world",
    });
    eq(requests.at(-1), { url: "https://example.test/", credentials: "omit" });

    const search = await b.executeToolCall({ id: "2", name: "tool_search__search_tools", arguments: {} });
    assert.equal(search.is_error, true, "no search tools outside the desktop");
    await assert.rejects(b.setConnectorEnabled("x", true), { message: "Enabling or disabling connectors requires Ovra Desktop." });
    await assert.rejects(b.connectConnector("x", {}), {
      message: "Connector authentication requires the Ovra gateway or Ovra Desktop.",
    });
    await assert.rejects(b.registerScheduleExecutionContext({ runId: "r" }), {
      message: "Scheduled tool execution requires Ovra Desktop.",
    });
  });
});
