import assert from "node:assert/strict";
import { it } from "node:test";

import { fakeShell, pageWindow, run, settle } from "./helpers.mjs";

// Page scripts meet only through the window globals they are meant to define; none of these
// defines any.
it("page scripts leave no globals behind", async () => {
  const html = '<!doctype html><body><button id="sign-in"></button><p id="hint"></p></body>';
  for (const entry of ["pages/login.js", "pages/theme.js", "bridges/theme-reporter.js"]) {
    const window = pageWindow({ html, shell: fakeShell() });
    const before = new Set(Object.getOwnPropertyNames(window));
    await run(window, entry);
    await settle(window);
    const added = Object.getOwnPropertyNames(window).filter((name) => !before.has(name));
    assert.deepEqual(added, [], entry);
  }
});
