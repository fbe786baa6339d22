import assert from "node:assert/strict";
import { it } from "node:test";

import { fakeShell, run, settle } from "./helpers.mjs";
import { hostedWindow } from "./bridge-helpers.mjs";

// Bridges meet the page and each other only through the globals they are meant to define, and
// the ones that need IPC define nothing without it.
it("each bridge defines exactly its own globals, with and without IPC", async () => {
  const cases = [
    { entry: "bridges/connectors.js", withIpc: ["OvraConnectors"], without: ["OvraConnectors"] },
    { entry: "bridges/settings-hotkey.js", withIpc: [], without: [] },
    { entry: "bridges/account-identity.js", withIpc: ["__ovraAccountIdentity"], without: ["__ovraAccountIdentity"] },
    { entry: "bridges/schedules.js", withIpc: ["OvraSchedules"], without: [] },
    { entry: "bridges/notifications.js", withIpc: ["OvraNotifications"], without: [] },
    { entry: "bridges/skills.js", withIpc: ["OvraSkillRuntime"], without: [] },
    { entry: "bridges/quick-ask.js", withIpc: ["OvraQuickAsk"], without: [] },
    { entry: "bridges/download-feedback.js", withIpc: ["__ovraDownloadFeedback"], without: ["__ovraDownloadFeedback"] },
  ];
  for (const c of cases) {
    for (const ipc of [true, false]) {
      const window = hostedWindow({ shell: ipc ? fakeShell() : undefined });
      window.fetch = async () => new Response("", { status: 404 });
      const before = new Set(Object.getOwnPropertyNames(window));
      await run(window, c.entry);
      await settle(window);
      const added = Object.getOwnPropertyNames(window).filter((name) => !before.has(name));
      assert.deepEqual(added, ipc ? c.withIpc : c.without, `${c.entry} ${ipc ? "with" : "without"} IPC`);
    }
  }
});

it("the connectors bridge hands the desktop's tool interface to the page API object", async () => {
  const shell = fakeShell((command) => (command.startsWith("get_") ? [] : null));
  // As the shell makes it: fixed members and one writable slot.
  const api = {};
  Object.defineProperties(api, {
    core: { value: shell.api.core, enumerable: true },
    event: { value: shell.api.event, enumerable: true },
    external_tools: { value: undefined, writable: true, enumerable: true },
  });
  Object.preventExtensions(api);
  const window = hostedWindow({ shell });
  window.__OVRA__ = api;
  await run(window, "bridges/connectors.js");
  const tools = window.__OVRA__.external_tools;
  assert.deepEqual(Object.keys(tools), [
    "ready",
    "getTools",
    "getOpenAITools",
    "getFlatApiTools",
    "getAvailableTools",
    "isNativeTool",
    "executeToolCall",
    "executeToolCalls",
    "completeFileRead",
    "scheduleExecutionCapabilities",
    "registerScheduleExecutionContext",
  ]);
  assert.equal(tools.isNativeTool, window.OvraConnectors.isAvailableTool);
  await tools.completeFileRead("res-1", { ok: true });
  assert.deepEqual(shell.commands("invoke_tool").map((c) => c.args), [
    { connectorId: "tool_results", toolName: "complete_file", input: { result_id: "res-1", value: { ok: true } }, fileTransport: false },
  ]);
});
