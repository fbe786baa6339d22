import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, run, settle } from "./helpers.mjs";
import { hostedWindow, logLines } from "./bridge-helpers.mjs";

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

async function bridge(entry, { answer, userAgent, account } = {}) {
  const shell = fakeShell(answer);
  const window = hostedWindow({ shell, userAgent });
  if (account !== undefined) {
    window.__ovraAccountIdentity = { resolve: () => ({ userId: account.current ?? null }) };
  }
  await run(window, entry);
  await settle(window);
  return { window, shell };
}

describe("settings shortcut", () => {
  const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";
  const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  const cases = [
    { name: "Command+comma on a Mac", ua: MAC, keys: { metaKey: true }, opens: true },
    { name: "Command+Shift+comma on a Mac", ua: MAC, keys: { metaKey: true, shiftKey: true }, opens: false },
    { name: "Control+comma on a Mac", ua: MAC, keys: { ctrlKey: true }, opens: false },
    { name: "Control+comma elsewhere", ua: LINUX, keys: { ctrlKey: true }, opens: true },
    { name: "Control+Alt+comma elsewhere", ua: LINUX, keys: { ctrlKey: true, altKey: true }, opens: false },
    { name: "Control+Command+comma elsewhere", ua: LINUX, keys: { ctrlKey: true, metaKey: true }, opens: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { window, shell } = await bridge("bridges/settings-hotkey.js", { userAgent: c.ua });
      let seenByPage = false;
      window.addEventListener("keydown", () => (seenByPage = true));
      const event = new window.KeyboardEvent("keydown", { key: ",", cancelable: true, bubbles: true, ...c.keys });
      window.document.body.dispatchEvent(event);
      await settle(window);
      assert.equal(seenByPage, true, "the page still sees the key");
      assert.equal(event.defaultPrevented, c.opens);
      assert.deepEqual(copy(shell.commands("open_settings_window").map((x) => x.args)), c.opens ? [{ source: "hotkey" }] : []);
    });
  }
});

describe("schedules", () => {
  it("registers the work listener once and hands every notice to every callback", async () => {
    const { window, shell } = await bridge("bridges/schedules.js", { answer: () => ({ connectionId: "conn-1" }) });
    const listens = [];
    const listen = shell.api.event.listen;
    shell.api.event.listen = (event, handler) => {
      listens.push(event);
      return listen(event, handler);
    };
    const s = window.OvraSchedules;
    await s.connect({ accountId: "a", protocolVersion: 1 });
    await s.connect({ accountId: "a", protocolVersion: 1 });
    assert.deepEqual(listens, ["schedules:work_available"]);

    const got = [];
    s.onWorkAvailable((notice) => got.push(["first", copy(notice)]));
    const remove = s.onWorkAvailable(() => got.push(["second"]));
    s.onWorkAvailable(() => {
      throw new Error("listener broke");
    });
    s.onWorkAvailable((notice) => got.push(["last", copy(notice)]));
    shell.emit("schedules:work_available", { connectionId: "conn-1" });
    remove();
    shell.emit("schedules:work_available", { connectionId: 7 });
    shell.emit("schedules:work_available", { connectionId: "conn-2" });
    assert.deepEqual(got, [
      ["first", { connectionId: "conn-1" }],
      ["second"],
      ["last", { connectionId: "conn-1" }],
      ["first", { connectionId: "conn-2" }],
      ["last", { connectionId: "conn-2" }],
    ]);
    assert.deepEqual(logLines(shell).map((l) => l.message), [
      "[OvraSchedules] work listener failed Error: listener broke",
      "[OvraSchedules] work listener failed Error: listener broke",
    ]);

    await s.replaceSchedules({
      connectionId: "conn-1",
      schedules: [{ id: "s1", timingRevision: 3, enabled: true, timing: { kind: "daily" }, missedRunPolicy: "skip", extra: 1 }],
    });
    assert.deepEqual(copy(shell.commands("schedule_replace")[0].args), {
      connectionId: "conn-1",
      schedules: [{ id: "s1", timing_revision: 3, enabled: true, timing: { kind: "daily" }, missed_run_policy: "skip" }],
    });
  });

  it("retries a failed registration on the next connect", async () => {
    const { window, shell } = await bridge("bridges/schedules.js");
    let fail = true;
    const listen = shell.api.event.listen;
    shell.api.event.listen = (event, handler) => (fail ? Promise.reject("listen refused") : listen(event, handler));
    await assert.rejects(window.OvraSchedules.connect({}), (e) => e === "listen refused");
    assert.deepEqual(shell.commands("schedule_connect"), [], "no connect without the listener");
    fail = false;
    await window.OvraSchedules.connect({ accountId: "a" });
    assert.equal(shell.commands("schedule_connect").length, 1);
  });
});

describe("notifications, skills and quick ask", () => {
  it("sends no notification without a signed-in account", async () => {
    const account = { current: null };
    const { window, shell } = await bridge("bridges/notifications.js", { account });
    await assert.rejects(window.OvraNotifications.show({ title: "t", body: "b" }), { message: "No account is signed in" });
    assert.deepEqual(shell.commands("desktop_notification_show"), []);
    account.current = "user-1";
    await window.OvraNotifications.show({ title: "t", body: "b" });
    assert.deepEqual(shell.commands("desktop_notification_show")[0].args, { title: "t", body: "b", userId: "user-1" });
    await window.OvraNotifications.requestPermission();
    assert.deepEqual(shell.commands("desktop_notification_permission")[0].args, { request: true });
  });

  it("encodes skill files in chunks to the same Base64, and drops an answer after an account switch", async () => {
    const account = { current: "user-1" };
    let during = null;
    const { window, shell } = await bridge("bridges/skills.js", {
      account,
      answer: () => {
        if (during) during();
        return "done";
      },
    });
    const runtime = window.OvraSkillRuntime;
    assert.equal(runtime.protocolVersion, 1);
    const bytes = new window.Uint8Array(20000).map((_, i) => (i * 7919) % 256);
    await runtime.syncBundle({ skillId: "sk", revision: "r1", files: [{ path: "a/run.py", bytes }] });
    assert.deepEqual(shell.commands("skill_sync_bundle")[0].args, {
      skillId: "sk",
      revision: "r1",
      files: [{ path: "a/run.py", data: Buffer.from(bytes).toString("base64") }],
      userId: "user-1",
    });

    during = () => (account.current = "user-2");
    await assert.rejects(runtime.executeScript({ skillId: "sk" }), { message: "Account changed" });
    assert.equal(shell.commands("skill_execute_script").length, 1, "the native side did the work");

    during = null;
    account.current = null;
    await assert.rejects(runtime.retain({ skills: [] }), { message: "Skill execution requires a signed-in account" });
    assert.deepEqual(shell.commands("skill_cache_retain"), []);
  });

  it("answers null, not undefined, when no question waits", async () => {
    const { window, shell } = await bridge("bridges/quick-ask.js", { answer: () => undefined });
    assert.equal(await window.OvraQuickAsk.take("n-1"), null);
    assert.deepEqual(shell.commands("take_quick_ask")[0].args, { nonce: "n-1" });
  });
});
