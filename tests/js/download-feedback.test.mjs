import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, run, settle } from "./helpers.mjs";
import { fakeClock, hostedWindow, shadowRoots } from "./bridge-helpers.mjs";

async function page({ answer, html } = {}) {
  const shell = fakeShell(answer);
  const window = hostedWindow({ shell, html });
  const roots = shadowRoots(window);
  const clock = fakeClock(window);
  await run(window, "bridges/download-feedback.js");
  const toasts = () => (roots[0] ? Array.from(roots[0].root.querySelectorAll(".toast")) : []);
  const texts = () => toasts().map((t) => t.querySelector(".text").textContent);
  const buttons = (toast) => Array.from(toast.querySelectorAll("button"), (b) => b.textContent);
  return { window, shell, roots, clock, toasts, texts, buttons, show: (r) => window.__ovraDownloadFeedback(r) };
}

describe("download feedback", () => {
  it("shows names as text in a closed shadow tree, with the right buttons", async () => {
    const p = await page();
    const hostile = "</script><img src=x onerror=alert(1)>";
    p.show({ id: "d1", name: hostile, success: true, mac: false });
    p.show({ id: null, name: null, success: true, mac: false });
    p.show({ id: "d3", name: "report.pdf", success: false, mac: false });
    assert.equal(p.roots.length, 1);
    assert.equal(p.roots[0].mode, "closed");
    assert.equal(p.roots[0].host.style.zIndex, "2147483647");
    assert.deepEqual(p.texts(), [
      `Downloaded ${hostile}`,
      "File downloaded",
      "Couldn\u2019t download the file. Please try again.",
    ]);
    assert.equal(p.roots[0].root.querySelector("img"), null, "the name made no element");
    assert.deepEqual(p.toasts().map(p.buttons), [["Show in folder", "Dismiss"], ["Dismiss"], ["Dismiss"]]);
    assert.deepEqual(p.toasts().map((t) => t.getAttribute("role")), ["status", "status", "alert"]);

    p.show({ id: "d4", name: "mac.zip", success: true, mac: true });
    assert.deepEqual(p.texts().length, 3, "at most three toasts");
    assert.equal(p.texts()[0], "File downloaded", "the oldest went");
    assert.deepEqual(p.buttons(p.toasts()[2]), ["Show in Finder", "Dismiss"]);
  });

  it("dismisses after 8 s unless the pointer or the focus is inside", async () => {
    const p = await page();
    p.show({ id: "a", name: "a.txt", success: true, mac: false });
    p.show({ id: "b", name: "b.txt", success: true, mac: false });
    const [first, second] = p.toasts();
    p.clock.advance(3000);
    first.dispatchEvent(new p.window.MouseEvent("mouseenter"));
    p.clock.advance(5000);
    assert.deepEqual(p.texts(), ["Downloaded a.txt"], "the one under the pointer stays");
    p.clock.advance(60000);
    first.dispatchEvent(new p.window.MouseEvent("mouseleave"));
    p.clock.advance(7999);
    assert.equal(p.toasts().length, 1);
    p.clock.advance(1);
    assert.equal(p.toasts().length, 0, "another full 8 s after the pointer left");
    assert.equal(second.isConnected, false);

    p.show({ id: "c", name: "c.txt", success: true, mac: false });
    const [third] = p.toasts();
    third.querySelector("button").focus();
    p.clock.advance(20000);
    third.dispatchEvent(new p.window.MouseEvent("mouseenter"));
    third.dispatchEvent(new p.window.MouseEvent("mouseleave"));
    p.clock.advance(20000);
    assert.equal(p.toasts().length, 1, "focus inside keeps it");
    third.querySelector("button").blur();
    p.clock.advance(8000);
    assert.equal(p.toasts().length, 0);
  });

  it("reveals the file, or says it is gone", async () => {
    let found = false;
    const p = await page({
      answer: (command) => {
        if (command === "reveal_download" && !found) throw "not found";
        return null;
      },
    });
    p.show({ id: "d1", name: "x.bin", success: true, mac: false });
    const reveal = p.toasts()[0].querySelector("button");
    reveal.click();
    assert.equal(reveal.disabled, true);
    await settle(p.window);
    assert.equal(p.texts()[0], "Couldn\u2019t find the file. It may have moved or been removed.");
    assert.equal(reveal.disabled, false);
    found = true;
    reveal.click();
    await settle(p.window);
    assert.equal(p.toasts().length, 0);
    assert.deepEqual(p.shell.commands("reveal_download").map((c) => c.args), [{ id: "d1" }, { id: "d1" }]);
  });

  it("keeps early results until the document's content has loaded, in order", async () => {
    const shell = fakeShell();
    const { JSDOM } = await import("jsdom");
    const dom = new JSDOM("<!doctype html><html><head></head></html>", { runScripts: "outside-only", url: "https://ovra.example.test/" });
    const window = dom.window;
    window.__OVRA_IPC__ = shell.ipc;
    const roots = shadowRoots(window);
    // As the main window runs it: before the body exists.
    window.document.documentElement.removeChild(window.document.body);
    await run(window, "bridges/download-feedback.js");
    window.__ovraDownloadFeedback({ id: "1", name: "one", success: true, mac: false });
    window.__ovraDownloadFeedback({ id: "2", name: "two", success: true, mac: false });
    assert.equal(roots.length, 0);
    window.document.documentElement.append(window.document.createElement("body"));
    window.document.dispatchEvent(new window.Event("DOMContentLoaded"));
    window.__ovraDownloadFeedback({ id: "3", name: "three", success: true, mac: false });
    assert.deepEqual(
      Array.from(roots[0].root.querySelectorAll(".text"), (t) => t.textContent),
      ["Downloaded one", "Downloaded two", "Downloaded three"],
    );
  });
});
