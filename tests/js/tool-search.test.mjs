import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { compressNames } from "../../webview/bridges/connectors/tool-search.js";
import { fakeShell, run, settle } from "./helpers.mjs";
import { hostedWindow } from "./bridge-helpers.mjs";

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const eq = (actual, expected, message) => assert.deepEqual(copy(actual), expected, message);
const advertised = (bridge, context) => Array.from(bridge.getOpenAITools(context), (t) => t.function.name);

const DIALECT = "https://json-schema.org/draft/2020-12/schema";
const SCHEMA = { type: "object", properties: {} };
const tool = (name, extra = {}) => ({ name, description: "", input_schema: SCHEMA, ...extra });
const manifest = (id, tools, extra = {}) => ({
  id,
  display_name: extra.display_name ?? id,
  description: "",
  enabled: true,
  readiness: { state: "ready" },
  tools,
  ...extra,
});

// The function-tool JSON of one tool with this name and description, as the model would get it.
const shapeLength = (name, description) =>
  JSON.stringify([{ type: "function", function: { name, description, parameters: { ...SCHEMA, $schema: DIALECT } } }])
    .length;

// A matter-management connector big enough to be deferred, an issue tracker, and the mail and
// shell connectors that are always loaded.
const PAD = "x".repeat(4000);
const BIG = [
  manifest(
    "legal",
    [
      tool("list_matters", { title: "List matters", description: `List matters. ${PAD}` }),
      tool("get_matter", { title: "Get matter", description: "Get one matter" }),
      tool("create_issue", { description: "Open an issue about a matter" }),
      tool("searchDocs", { description: "Search documents" }),
    ],
    { display_name: "Legal Cloud", description: "Contracts, matters and documents." },
  ),
  manifest("tracker", [
    tool("create_issue", { description: "Create a tracker issue" }),
    tool("list_issues"),
    tool("get_issue"),
  ]),
  manifest("kavrin_mail", [tool("send_email", { description: PAD })]),
  manifest("bash", [tool("run")]),
];

async function page({ registry = BIG, builtin = [], desktop = true } = {}) {
  const shell = fakeShell((command, args) => {
    if (command === "get_tool_registry") return registry;
    if (command === "get_builtin_tools") return builtin;
    if (command === "get_desktop_feature_flags") return { experimentalConnectors: false };
    if (command === "invoke_tool") return { value: `ran ${args.connectorId}/${args.toolName}`, file_transport: false };
    if (command === "register_schedule_execution_context") return { connectionId: "c", runId: args.runId };
    return null;
  });
  const window = hostedWindow({ shell: desktop ? shell : undefined });
  if (!desktop) window.fetch = async () => new Response("", { status: 404 });
  await run(window, "bridges/connectors.js");
  await window.OvraConnectors.ready;
  await settle(window);
  const bridge = window.OvraConnectors;
  const call = async (name, args) => copy(await bridge.executeToolCall({ id: "t", function: { name, arguments: args } }));
  const search = async (args) => JSON.parse((await call("tool_search__search_tools", args)).content);
  return { bridge, shell, call, search };
}

describe("tool search: name compression", () => {
  const names = ["get_matter", "get_task", "list_matters", "create_issue", "get_document", "searchDocs", "searchMatters"];
  const cases = [
    { budget: Infinity, text: "get_{matter,task,document}, list_matters, create_issue, search{Docs,Matters}", omitted: 0 },
    { budget: 30, text: "get_{matter,task,document}", omitted: 4 },
    { budget: 20, text: "get_{matter,task}", omitted: 5 },
    { budget: 10, text: "", omitted: 7 },
  ];
  for (const c of cases) {
    it(`within a budget of ${c.budget}`, () => {
      assert.deepEqual(compressNames(names, c.budget), { text: c.text, omitted: c.omitted });
    });
  }
});

describe("tool search: the tool set", () => {
  it("defers only when the deferrable tools' JSON is longer than 4000 UTF-16 units", async () => {
    const name = "notes__find";
    const exactly = "x".repeat(4000 - shapeLength(name, ""));
    // One two-byte character in place of an "x": still 4000 units, though 4001 UTF-8 bytes.
    const cases = [
      { description: exactly, deferred: false },
      { description: `${exactly.slice(1)}é`, deferred: false },
      { description: `${exactly}x`, deferred: true },
    ];
    for (const c of cases) {
      const { bridge } = await page({ registry: [manifest("notes", [tool("find", { description: c.description })])] });
      eq(
        advertised(bridge),
        c.deferred ? ["tool_search__search_tools", "tool_search__call_tool"] : ["notes__find"],
        `${c.description.length} units`,
      );
    }
  });

  it("never defers the always-loaded connectors or the built-in tools", async () => {
    const { bridge } = await page({
      registry: [BIG[2], BIG[3]],
      builtin: [tool("tool_results__read", { description: PAD })],
    });
    eq(advertised(bridge), ["kavrin_mail__send_email", "bash__run", "tool_results__read"]);
  });

  it("lists the deferred tools by name in the search tool's description", async () => {
    const long = `${"Contracts and matters ".repeat(10)}end`;
    const registry = [{ ...BIG[0], description: long }, BIG[1], BIG[2]];
    const { bridge } = await page({ registry });
    eq(advertised(bridge), ["kavrin_mail__send_email", "tool_search__search_tools", "tool_search__call_tool"]);
    const description = bridge.getOpenAITools()[1].function.description;
    const catalog = description.split("\n").slice(1);
    const summary = `${long.replace(/\s+/g, " ").slice(0, 159)}\u2026`;
    eq(catalog, [
      "Braces group names with a shared start: get_{matter,task} means get_matter and get_task.",
      `- Legal Cloud (connector "legal"): ${summary}`,
      "  Tools: list_matters, get_matter, create_issue, searchDocs",
      '- tracker (connector "tracker")',
      "  Tools: create_issue, list_issues, get_issue",
    ]);
  });

  it("answers nothing for a search tool outside the desktop", async () => {
    const { bridge, call } = await page({ desktop: false });
    eq(advertised(bridge), ["browser__fetch"]);
    const message = await call("tool_search__search_tools", {});
    assert.equal(message.is_error, true);
    assert.match(message.content, /is not available/);
  });

  it("gives a recorded run only its connectors' tools and an unknown run nothing", async () => {
    const { bridge } = await page();
    await bridge.registerScheduleExecutionContext({ runId: "r1", connectorIds: ["tracker"] });
    eq(advertised(bridge, { runId: "r1" }), ["tracker__create_issue", "tracker__list_issues", "tracker__get_issue"]);
    await bridge.registerScheduleExecutionContext({ runId: "r2", connectorIds: ["legal", "tracker"] });
    eq(advertised(bridge, { runId: "r2" }), ["tool_search__search_tools", "tool_search__call_tool"]);
    eq(advertised(bridge, { runId: "unknown" }), []);
  });
});

describe("tool search: searching and looking up", () => {
  it("ranks, limits and notes", async () => {
    const { search } = await page();
    const tools = (answer) => answer.tools.map((t) => t.name);

    const exact = await search({ query: "create_issue" });
    eq(tools(exact).slice(0, 2), ["legal__create_issue", "tracker__create_issue"], "an exact own name ranks first");
    const full = await search({ query: "tracker__create_issue" });
    eq(tools(full)[0], "tracker__create_issue");

    const listed = await search({ query: "", connector: "legal", limit: 2 });
    eq(listed, {
      tools: [
        {
          name: "legal__list_matters",
          description: `List matters. ${PAD}`,
          parameters: SCHEMA,
        },
        { name: "legal__get_matter", description: "Get one matter", parameters: SCHEMA },
      ],
      note: "2 more tools match; refine the query or raise the limit.",
    });

    eq(await search({ query: "zebra" }), {
      tools: [],
      note: "No tool matches. Try other words, or pass a connector with an empty query to list its tools.",
    });

    for (const [limit, most] of [[0, 5], [-3, 1], [2.7, 2], [50, 7]]) {
      assert.equal((await search({ query: "", limit })).tools.length, most, `limit ${limit}`);
    }
  });

  it("looks names up, both connectors' tools for a shared bare name, ten names at most", async () => {
    const { search } = await page();
    const shared = await search({ names: ["create_issue"] });
    eq(shared.tools.map((t) => t.name), ["legal__create_issue", "tracker__create_issue"]);
    const scoped = await search({ names: ["create_issue", "nope"], connector: "tracker" });
    eq(scoped.tools.map((t) => t.name), ["tracker__create_issue"]);
    assert.equal(scoped.note, "Not found: nope. Search with a query instead.");

    const twelve = ["get_matter", ...Array.from({ length: 10 }, (_, i) => `missing_${i}`), "get_issue"];
    const many = await search({ names: twelve });
    eq(many.tools.map((t) => t.name), ["legal__get_matter"]);
    assert.match(many.note, / Only the first 10 names were looked up\.$/);
    assert.doesNotMatch(many.note, /get_issue/);
  });

  it("runs a tool through the call tool by full or unique bare name", async () => {
    const { call, shell } = await page();
    const unique = await call("tool_search__call_tool", { name: "get_matter", arguments: { id: 4 } });
    eq(unique, { role: "tool", tool_call_id: "t", name: "tool_search__call_tool", content: "ran legal/get_matter" });
    eq(shell.commands("invoke_tool").at(-1).args.input, { id: 4 });

    const shared = await call("tool_search__call_tool", { name: "create_issue", arguments: {} });
    assert.equal(shared.is_error, true);
    assert.equal(shared.name, "tool_search__call_tool");
    assert.match(shared.content, /Native tool \\"create_issue\\" is not available/);

    for (const name of [undefined, "", "tool_search__search_tools"]) {
      eq(await call("tool_search__call_tool", { name }), {
        role: "tool",
        tool_call_id: "t",
        name: "tool_search__call_tool",
        content: JSON.stringify({ error: "Pass the name of a tool returned by tool_search__search_tools." }),
        is_error: true,
      });
    }
  });
});
