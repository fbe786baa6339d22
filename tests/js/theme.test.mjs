import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeColorScheme, fakeShell, nextFrame, pageWindow, run, settle } from "./helpers.mjs";

const BLANK = "<!doctype html><html><head></head><body></body></html>";

async function themedPage({ systemDark = false, webTheme = null, withShell = true, failGet = false } = {}) {
  const colorScheme = fakeColorScheme(systemDark);
  let answerGet;
  const pendingGet = new Promise((resolve) => (answerGet = resolve));
  const shell = fakeShell((command) => {
    if (command !== "get_web_theme") return null;
    if (failGet) throw new Error("Command get_web_theme not allowed by ACL");
    return webTheme === "pending" ? pendingGet : webTheme;
  });
  const window = pageWindow({ html: BLANK, shell: withShell ? shell : undefined, colorScheme });
  await run(window, "pages/theme.js");
  await settle(window);
  return {
    theme: () => window.document.documentElement.getAttribute("data-theme"),
    shell,
    colorScheme,
    answerGet,
    settle: () => settle(window),
  };
}

describe("page theme", () => {
  it("follows the system until the web app's theme is known", async () => {
    const cases = [
      { name: "system light, nothing reported", systemDark: false, webTheme: null, want: "light" },
      { name: "system dark, nothing reported", systemDark: true, webTheme: null, want: "dark" },
      { name: "web theme wins over the system", systemDark: true, webTheme: "light", want: "light" },
      { name: "an unknown answer is ignored", systemDark: true, webTheme: "sepia", want: "dark" },
      { name: "a failing command is ignored", systemDark: true, failGet: true, want: "dark" },
      { name: "no shell at all", systemDark: true, withShell: false, want: "dark" },
    ];
    for (const c of cases) {
      const page = await themedPage(c);
      assert.equal(page.theme(), c.want, c.name);
    }
  });

  it("switches on web-theme:changed and then ignores the system", async () => {
    const page = await themedPage({ systemDark: false });
    page.colorScheme.set(true);
    assert.equal(page.theme(), "dark", "system changes apply while no web theme is known");
    page.shell.emit("web-theme:changed", "light");
    assert.equal(page.theme(), "light");
    page.colorScheme.set(true);
    assert.equal(page.theme(), "light", "a known web theme outlives system changes");
    for (const payload of ["Dark", "blue", null, { theme: "dark" }]) {
      page.shell.emit("web-theme:changed", payload);
      assert.equal(page.theme(), "light", `payload ${JSON.stringify(payload)} changes nothing`);
    }
    page.shell.emit("web-theme:changed", "dark");
    assert.equal(page.theme(), "dark");
  });

  it("an event newer than the late get_web_theme answer wins", async () => {
    const page = await themedPage({ webTheme: "pending" });
    page.shell.emit("web-theme:changed", "dark");
    page.answerGet("light");
    await page.settle();
    assert.equal(page.theme(), "dark");
  });
});
