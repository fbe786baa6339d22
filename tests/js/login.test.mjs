import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, pageWindow, run, settle } from "./helpers.mjs";

const WAITING = "Finish signing in, in your browser. This window continues automatically.";
const FAILED = "Something went wrong starting sign-in. Please try again.";

// A shell whose start_browser_login answers follow `outcomes` in turn ("ok" or an error text).
async function signInPage(outcomes, { withShell = true } = {}) {
  const queue = [...outcomes];
  const shell = fakeShell((command) => {
    if (command !== "start_browser_login") return null;
    const outcome = queue.shift();
    if (outcome !== "ok") throw new Error(outcome);
    return null;
  });
  const window = pageWindow({ page: "login.html", shell: withShell ? shell : undefined });
  await run(window, "pages/login.js");
  const button = window.document.getElementById("sign-in");
  const hint = window.document.getElementById("hint");
  return {
    shell,
    button,
    state: () => ({ button: button.textContent, hint: hint.textContent, hintClass: hint.className }),
    click: async () => {
      button.click();
      await settle(window);
    },
    redeems: () => shell.commands("start_browser_login").map((c) => c.args.redeem),
  };
}

describe("sign-in page", () => {
  it("shows the card at load", async () => {
    const page = await signInPage([]);
    assert.deepEqual(page.state(), { button: "Sign in with your browser", hint: "", hintClass: "login-hint" });
  });

  it("starts, then redeems after a success", async () => {
    const page = await signInPage(["ok", "ok"]);
    await page.click();
    assert.deepEqual(page.state(), { button: "I've signed in", hint: WAITING, hintClass: "login-hint waiting" });
    await page.click();
    assert.deepEqual(page.redeems(), [false, true]);
  });

  it("a first failure keeps the start button and starts again next time", async () => {
    const page = await signInPage(["no browser", "ok"]);
    await page.click();
    assert.deepEqual(page.state(), { button: "Sign in with your browser", hint: FAILED, hintClass: "login-hint failed" });
    assert.deepEqual(page.shell.commands("plugin:log|log").map((c) => c.args), [
      { level: "error", message: "sign-in request failed Error: no browser" },
    ]);
    await page.click();
    assert.deepEqual(page.redeems(), [false, false]);
    assert.equal(page.state().hint, WAITING);
  });

  it("a failure after a success keeps redeeming", async () => {
    const page = await signInPage(["ok", "expired", "ok"]);
    await page.click();
    await page.click();
    assert.deepEqual(page.state(), { button: "I've signed in", hint: FAILED, hintClass: "login-hint failed" });
    await page.click();
    assert.deepEqual(page.redeems(), [false, true, true]);
  });

  it("every click sends a request, also while one is outstanding", async () => {
    const page = await signInPage(["ok", "ok"]);
    // Two clicks before either answer arrives: both still carry redeem false.
    page.button.click();
    page.button.click();
    assert.deepEqual(page.redeems(), [false, false]);
    assert.equal(page.state().button, "Sign in with your browser");
  });

  it("without a shell the click fails visibly and the button stays usable", async () => {
    const page = await signInPage([], { withShell: false });
    await page.click();
    assert.deepEqual(page.state(), { button: "Sign in with your browser", hint: FAILED, hintClass: "login-hint failed" });
  });
});
