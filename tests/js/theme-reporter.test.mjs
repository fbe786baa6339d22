import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { fakeShell, nextFrame, pageWindow, run, settle } from "./helpers.mjs";

const BLANK = "<!doctype html><html><head></head><body></body></html>";

async function hostedPage(answer) {
  const shell = fakeShell(answer);
  const window = pageWindow({ html: BLANK, shell });
  await run(window, "bridges/theme-reporter.js");
  const document = window.document;
  const marker = (id) => {
    const element = document.createElement("div");
    element.id = id;
    document.body.append(element);
    return element;
  };
  return {
    window,
    document,
    marker,
    shell,
    frame: async () => {
      await nextFrame(window);
      await settle(window);
    },
    reports: () => shell.commands("report_web_theme").map((c) => c.args.theme),
  };
}

describe("theme reporter", () => {
  it("reports once per frame, dark before light, and only on a change", async () => {
    const page = await hostedPage();
    await page.frame();
    assert.deepEqual(page.reports(), [], "no marker, nothing to report");

    const dark = page.marker("ovra-dark-theme");
    const light = page.marker("ovra-light-theme");
    await page.frame();
    assert.deepEqual(page.reports(), ["dark"], "both markers in one frame: dark, once");

    dark.remove();
    await page.frame();
    assert.deepEqual(page.reports(), ["dark", "light"]);

    light.remove();
    await page.frame();
    assert.deepEqual(page.reports(), ["dark", "light"], "no marker keeps the last theme");

    page.marker("ovra-light-theme");
    await page.frame();
    assert.deepEqual(page.reports(), ["dark", "light"], "the same theme again is not reported");

    // An id change counts as a mutation too.
    page.document.getElementById("ovra-light-theme").id = "ovra-dark-theme";
    await page.frame();
    assert.deepEqual(page.reports(), ["dark", "light", "dark"]);
  });

  it("logs a failed report and does not repeat it until the theme changes", async () => {
    const page = await hostedPage((command) => {
      if (command === "report_web_theme") throw new Error("lock poisoned");
      return null;
    });
    page.marker("ovra-dark-theme");
    await page.frame();
    page.marker("unrelated");
    await page.frame();
    assert.deepEqual(page.reports(), ["dark"]);
    assert.deepEqual(page.shell.commands("plugin:log|log").map((c) => c.args), [
      { level: "error", message: "report_web_theme failed Error: lock poisoned" },
    ]);
  });

  it("reports a marker that is already in the page when it starts", async () => {
    const shell = fakeShell();
    const window = pageWindow({ html: '<!doctype html><body><i id="ovra-light-theme"></i></body>', shell });
    await run(window, "bridges/theme-reporter.js");
    await nextFrame(window);
    await settle(window);
    assert.deepEqual(shell.commands("report_web_theme").map((c) => c.args), [{ theme: "light" }]);
  });
});
