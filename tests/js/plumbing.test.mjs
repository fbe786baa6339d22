import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it, mock } from "node:test";

import { invokeCommand } from "../../webview/shared/invoke.js";
import { logDebug, logError, logInfo, logWarn, render } from "../../webview/shared/logger.js";
import { fakeShell } from "./helpers.mjs";

function install(shell, { ipc = true, api = true } = {}) {
  if (ipc) globalThis.__OVRA_IPC__ = shell.ipc;
  if (api) globalThis.__OVRA__ = shell.api;
}

afterEach(() => {
  delete globalThis.__OVRA_IPC__;
  delete globalThis.__OVRA__;
  mock.restoreAll();
});

describe("invokeCommand", () => {
  it("prefers the internal IPC object and passes arguments through unchanged", async () => {
    const internal = fakeShell(() => "from ipc");
    const global = fakeShell(() => "from api");
    globalThis.__OVRA_IPC__ = internal.ipc;
    globalThis.__OVRA__ = global.api;
    const args = { redeem: false, nested: { userId: "u1" } };
    assert.equal(await invokeCommand("start_browser_login", args), "from ipc");
    assert.equal(await invokeCommand("get_web_theme"), "from ipc");
    assert.deepEqual(internal.calls, [{ command: "start_browser_login", args }, { command: "get_web_theme" }]);
    assert.equal(internal.calls[0].args, args, "the same object, not a copy with extra fields");
    assert.equal(global.calls.length, 0);
  });

  it("falls back to the global page API object", async () => {
    const shell = fakeShell(() => 7);
    install(shell, { ipc: false });
    globalThis.__OVRA_IPC__ = { notInvoke: true };
    assert.equal(await invokeCommand("get_tool_registry", { userId: "a" }), 7);
    assert.deepEqual(shell.calls, [{ command: "get_tool_registry", args: { userId: "a" } }]);
  });

  it("rejects without any invoke function", async () => {
    await assert.rejects(invokeCommand("get_web_theme"), (error) => {
      assert.ok(error instanceof Error);
      assert.match(error.message, /invoke interface is not available/);
      return true;
    });
    globalThis.__OVRA__ = { core: {} };
    await assert.rejects(invokeCommand("get_web_theme"), /not available/);
  });

  it("hands the command's error over unchanged", async () => {
    const failure = "Command always_allow_tool not allowed by ACL";
    install(
      fakeShell(() => {
        throw failure;
      }),
    );
    await assert.rejects(invokeCommand("always_allow_tool", {}), (error) => error === failure);
  });
});

describe("page logger", () => {
  let consoleCalls;
  beforeEach(() => {
    consoleCalls = [];
    for (const method of ["error", "warn", "info", "debug"]) {
      mock.method(console, method, (...values) => consoleCalls.push({ method, values }));
    }
  });

  it("renders values into one line", () => {
    const cyclic = { name: "loop" };
    cyclic.self = cyclic;
    const cases = [
      { name: "text, object and error", values: ["text", { n: 1 }, new TypeError("boom")], want: 'text {"n":1} TypeError: boom' },
      { name: "strings stay unquoted", values: ["a b", ""], want: "a b " },
      { name: "numbers, null, booleans and arrays as JSON", values: [1.5, null, true, [1, "x"]], want: '1.5 null true [1,"x"]' },
      { name: "undefined has no JSON", values: [undefined], want: "undefined" },
      { name: "a cyclic object falls back to its string form", values: [cyclic], want: "[object Object]" },
      { name: "an error with a custom name", values: [Object.assign(new Error("gone"), { name: "NotFound" })], want: "NotFound: gone" },
      { name: "a bigint has no JSON", values: [10n], want: "10" },
    ];
    for (const c of cases) assert.equal(render(c.values), c.want, c.name);
  });

  it("writes the console first, as given, then sends one line at its level", async () => {
    const shell = fakeShell();
    install(shell);
    const detail = { n: 1 };
    const table = [
      [logError, "error"],
      [logWarn, "warn"],
      [logInfo, "info"],
      [logDebug, "debug"],
    ];
    for (const [fn, level] of table) assert.equal(fn("step", detail), undefined);
    assert.deepEqual(
      consoleCalls.map((c) => c.method),
      ["error", "warn", "info", "debug"],
    );
    assert.equal(consoleCalls[2].values[1], detail, "objects stay inspectable in the console");
    assert.deepEqual(
      shell.calls,
      table.map(([, level]) => ({ command: "plugin:log|log", args: { level, message: 'step {"n":1}' } })),
    );
  });

  it("never fails towards its caller", async () => {
    const unhandled = [];
    const onUnhandled = (reason) => unhandled.push(reason);
    process.on("unhandledRejection", onUnhandled);
    try {
      // No shell at all.
      assert.doesNotThrow(() => logWarn("no ipc here"));
      // The log command refused.
      install(
        fakeShell(() => {
          throw "Command plugin:log|log not allowed by ACL";
        }),
      );
      assert.doesNotThrow(() => logError("refused"));
      // An invoke that throws synchronously.
      globalThis.__OVRA_IPC__ = {
        invoke() {
          throw new Error("bridge down");
        },
      };
      assert.doesNotThrow(() => logInfo("thrown"));
      await new Promise((resolve) => setTimeout(resolve, 10));
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
    assert.deepEqual(unhandled, []);
    assert.deepEqual(
      consoleCalls.map((c) => c.values[0]),
      ["no ipc here", "refused", "thrown"],
    );
  });
});
