import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, run, settle } from "./helpers.mjs";
import { fakeClock, hostedWindow, logLines } from "./bridge-helpers.mjs";

const copy = (value) => JSON.parse(JSON.stringify(value));
const session = (userId) => JSON.stringify({ UserID: userId, Other: 1 });

async function load({ url = "https://ovra.example.test/", storage = {}, answer } = {}) {
  const shell = fakeShell(answer);
  const window = hostedWindow({ url, storage, shell });
  const clock = fakeClock(window);
  await run(window, "bridges/account-identity.js");
  await settle(window);
  const reports = () =>
    shell.calls
      .filter((c) => c.command.endsWith("_active_account"))
      .map((c) => (c.args ? `${c.command} ${c.args.userId}` : c.command));
  return { window, shell, clock, reports };
}

describe("account identity: resolving", () => {
  const cases = [
    {
      name: "the path's slot wins over llid",
      path: "/u/2/chat",
      storage: { "ps-2": session("user-two"), "ps-5": session("user-five"), llid: "5" },
      want: { userId: "user-two", signal: "path", slot: 2 },
    },
    {
      name: "llid decides even when its slot holds no session",
      path: "/",
      storage: { llid: "5", "ps-1": session("only") },
      want: { userId: null, signal: "llid", slot: 5 },
    },
    {
      name: "the single stored session",
      path: "/",
      storage: { "ps-7": session("seven") },
      want: { userId: "seven", signal: "single-session", slot: 7 },
    },
    {
      name: "two sessions and no other hint",
      path: "/",
      storage: { "ps-1": session("one"), "ps-7": session("seven") },
      want: { userId: null, signal: "none", slot: null },
    },
    {
      name: "a negative llid is ignored",
      path: "/chat",
      storage: { llid: "-1", "ps-7": session("seven") },
      want: { userId: "seven", signal: "single-session", slot: 7 },
    },
    {
      name: "a letter llid is ignored",
      path: "/",
      storage: { llid: "a" },
      want: { userId: null, signal: "none", slot: null },
    },
    {
      name: "an llid of a digit and letters is that digit",
      path: "/",
      storage: { llid: "3abc", "ps-3": session("three") },
      want: { userId: "three", signal: "llid", slot: 3 },
    },
    {
      name: "u/ without its leading slash, at the end of the path",
      path: "u/4",
      storage: { "ps-4": session("four") },
      want: { userId: "four", signal: "path", slot: 4 },
    },
    {
      name: "a session without a text UserID",
      path: "/u/1/",
      storage: { "ps-1": JSON.stringify({ UserID: 12 }) },
      want: { userId: null, signal: "path", slot: 1 },
    },
    {
      name: "a session that is no JSON",
      path: "/u/1/",
      storage: { "ps-1": "{nope" },
      want: { userId: null, signal: "path", slot: 1 },
    },
    {
      name: "u/ followed by more than a number is no slot",
      path: "/u/1x/chat",
      storage: {},
      want: { userId: null, signal: "none", slot: null },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { window } = await load({ storage: c.storage });
      assert.deepEqual(copy(window.__ovraAccountIdentity.resolve(c.path)), c.want);
    });
  }

  it("treats blocked storage as no keys", async () => {
    const { window } = await load({ storage: { llid: "1", "ps-1": session("one") } });
    Object.defineProperty(window, "localStorage", {
      get() {
        throw new window.DOMException("blocked", "SecurityError");
      },
    });
    assert.deepEqual(copy(window.__ovraAccountIdentity.resolve("/")), { userId: null, signal: "none", slot: null });
  });
});

describe("account identity: reporting", () => {
  it("reports at load, and once more when the hosted app restores its session shortly after", async () => {
    const page = await load({ url: "https://ovra.example.test/" });
    assert.deepEqual(page.reports(), ["clear_active_account"]);
    page.clock.advance(400);
    page.window.localStorage.setItem("ps-0", session("late"));
    page.window.localStorage.setItem("llid", "0");
    page.clock.advance(100);
    assert.deepEqual(page.reports(), ["clear_active_account", "set_active_account late"]);
    assert.deepEqual(logLines(page.shell).at(-1), {
      level: "info",
      message: "[Ovra account] resolved late from llid (slot 0) 500ms after load",
    });
    assert.equal(page.clock.pending(), 0, "the watch ended");
  });

  it("stops watching after 10 s without a change, and misses a session change under the same llid", async () => {
    const page = await load({ storage: { llid: "0", "ps-0": session("first") } });
    assert.deepEqual(page.reports(), ["set_active_account first"]);
    page.window.localStorage.setItem("ps-0", session("second"));
    page.clock.advance(10000);
    assert.deepEqual(page.reports(), ["set_active_account first"]);
    assert.equal(page.clock.pending(), 0);
    assert.deepEqual(logLines(page.shell).map((l) => l.message), [
      "[Ovra account] resolved first from llid (slot 0)",
      "[Ovra account] account unchanged within 10000ms, stopped watching",
    ]);
  });

  it("starts no watch on loopback or local pages", async () => {
    for (const url of ["http://localhost:3000/", "https://127.0.0.1/", "http://[::1]/", "file:///tmp/page.html"]) {
      const page = await load({ url });
      assert.deepEqual(page.reports(), ["clear_active_account"], url);
      assert.equal(page.clock.pending(), 0, url);
    }
  });

  it("logs a refused report", async () => {
    const page = await load({
      storage: { "ps-3": session("bad id!") },
      answer: (command) => {
        if (command === "set_active_account") throw "invalid account id";
        return null;
      },
    });
    assert.deepEqual(logLines(page.shell).at(-1), {
      level: "error",
      message: "[Ovra account] set_active_account failed invalid account id",
    });
  });
});
