import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, pageWindow, run, settle } from "./helpers.mjs";

// The search page with frames the test releases one at a time.
async function searchPage(answer) {
  const shell = fakeShell(answer);
  const window = pageWindow({ page: "search.html", shell });
  const frames = [];
  window.requestAnimationFrame = (fn) => frames.push(fn);
  window.setTimeout = () => 0; // the frame wait's fallback never fires first here
  window.clearTimeout = () => {};
  await run(window, "pages/search.js");
  const document = window.document;
  const pill = document.getElementById("pill");
  const input = document.getElementById("search");
  const hint = document.getElementById("hint");
  const frame = async () => {
    await settle(window);
    const due = frames.splice(0);
    for (const fn of due) fn();
    await settle(window);
  };
  const key = (k) => input.dispatchEvent(new window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const type = (text) => {
    input.value = text;
    input.dispatchEvent(new window.Event("input", { bubbles: true }));
  };
  const state = () => ({
    stowed: pill.classList.contains("stowed"),
    appearing: pill.classList.contains("appearing"),
    value: input.value,
    hint: hint.textContent,
  });
  const sent = () => shell.calls.filter((c) => c.command !== "plugin:log|log").map((c) => (c.args ? `${c.command} ${c.args.query}` : c.command));
  return { window, shell, document, pill, input, frame, key, type, state, sent };
}

describe("quick-ask search page", () => {
  it("reveals at load, asks, stows and hides; the next reveal is clean", async () => {
    const p = await searchPage();
    assert.deepEqual(p.state(), { stowed: false, appearing: true, value: "", hint: "" });
    assert.equal(p.document.activeElement, p.input);

    p.type("   ");
    p.key("Enter");
    await p.frame();
    assert.deepEqual(p.sent(), [], "only spaces send nothing");

    p.type("  What is due today?  ");
    p.key("Enter");
    await p.frame();
    assert.deepEqual(p.state(), { stowed: true, appearing: false, value: "", hint: "" });
    assert.deepEqual(p.sent(), ["inject_search What is due today?"], "hidden only after two frames");
    await p.frame();
    assert.deepEqual(p.sent(), ["inject_search What is due today?", "hide_search"]);

    p.window.__ovraRevealSearch();
    assert.deepEqual(p.state(), { stowed: false, appearing: true, value: "", hint: "" });
  });

  it("shows a refused question's error and keeps it until the user types", async () => {
    const p = await searchPage((command) => {
      if (command === "inject_search") throw "Quick ask is only available from the quick-ask window";
      return null;
    });
    p.type("hello");
    p.key("Enter");
    await p.frame();
    await p.frame();
    assert.deepEqual(p.state(), {
      stowed: false,
      appearing: true,
      value: "hello",
      hint: "Quick ask is only available from the quick-ask window",
    });
    assert.deepEqual(p.sent(), ["inject_search hello"]);
    p.type("hello!");
    assert.equal(p.state().hint, "");
  });

  it("sends one hide for a blur right after Escape, and none when revealed within the two frames", async () => {
    const p = await searchPage();
    p.key("Escape");
    p.window.dispatchEvent(new p.window.Event("blur"));
    await p.frame();
    await p.frame();
    assert.deepEqual(p.sent(), ["hide_search"]);

    p.window.__ovraRevealSearch();
    p.key("Escape");
    await p.frame();
    p.window.dispatchEvent(new p.window.Event("focus"));
    await p.frame();
    assert.deepEqual(p.sent(), ["hide_search"], "the reveal overtook the second hide");
    assert.equal(p.state().stowed, false);
  });

  it("reveals the pill again when the window cannot hide", async () => {
    const p = await searchPage((command) => {
      if (command === "hide_search") throw "no such window";
      return null;
    });
    p.key("Escape");
    await p.frame();
    await p.frame();
    assert.equal(p.state().stowed, false);
    assert.deepEqual(
      p.shell.commands("plugin:log|log").map((c) => c.args),
      [{ level: "error", message: "could not hide search: no such window" }],
    );
  });

  it("keeps the focus in the field when the button is pressed with the mouse", async () => {
    const p = await searchPage();
    const ask = p.document.getElementById("ask");
    const press = new p.window.MouseEvent("mousedown", { bubbles: true, cancelable: true });
    ask.dispatchEvent(press);
    assert.equal(press.defaultPrevented, true);
    p.type("from the button");
    ask.click();
    await p.frame();
    assert.deepEqual(p.sent(), ["inject_search from the button"]);
  });
});
