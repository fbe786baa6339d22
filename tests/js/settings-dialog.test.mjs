import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { webviewDir } from "./helpers.mjs";
import { settingsPage } from "./settings-fixture.mjs";

describe("settings page: dialogs by keyboard", () => {
  // The scripts of the settings page meet the dialog plumbing in one module and never import
  // each other in a circle.
  it("the settings scripts share the dialog module and import nothing in a loop", () => {
    const dir = path.join(webviewDir, "pages", "settings");
    const graph = new Map();
    for (const name of fs.readdirSync(dir).filter((n) => n.endsWith(".js"))) {
      const text = fs.readFileSync(path.join(dir, name), "utf8");
      const local = [...text.matchAll(/from\s+"\.\/([\w-]+\.js)"/g)].map((m) => m[1]);
      graph.set(name, local);
    }
    for (const name of ["builtin.js", "connectors.js", "general.js", "mcp.js"]) {
      assert.ok(graph.get(name).includes("dialog.js"), `${name} uses the dialog module`);
    }
    const loops = [];
    const visit = (name, trail) => {
      if (trail.includes(name)) {
        loops.push([...trail.slice(trail.indexOf(name)), name].join(" -> "));
        return;
      }
      for (const next of graph.get(name) ?? []) visit(next, [...trail, name]);
    };
    for (const name of graph.keys()) visit(name, []);
    assert.deepEqual(loops, []);
  });

  it("a dialog takes the focus, keeps Tab inside, makes the page inert and gives the focus back", async () => {
    const page = await settingsPage();
    const { document } = page;
    const modal = page.$("connector-modal");
    const layout = document.querySelector(".layout");
    await page.click(document.querySelector('.nav-btn[data-tab="connectors"]'));
    const card = page.card("kavrin_mail");
    card.focus();
    await page.key("Enter");
    assert.equal(page.modalOpen(), true);
    assert.equal(document.activeElement.id, "kavrin-username", "the first field that takes input");
    assert.equal(layout.hasAttribute("inert"), true);

    const inside = () => modal.contains(document.activeElement);
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await page.key("Tab");
      assert.ok(inside(), `Tab ${i + 1} left the dialog for ${document.activeElement.outerHTML.slice(0, 60)}`);
      seen.add(document.activeElement);
    }
    assert.ok(seen.has(page.$("modal-primary")) && seen.has(page.$("modal-close")), "the whole dialog is reachable");
    assert.equal(seen.has(page.$("kavrin-host")), false, "a disabled field is skipped");
    // Shift+Tab from the first stop goes to the last, Tab from the last to the first.
    page.$("modal-close").focus();
    await page.key("Tab", { shiftKey: true });
    assert.equal(document.activeElement.id, "modal-primary");
    await page.key("Tab");
    assert.equal(document.activeElement.id, "modal-close");
    // Focus that lands behind the dialog is brought back.
    page.$("back-btn").focus();
    assert.ok(inside());

    await page.key("Escape");
    assert.equal(page.modalOpen(), false);
    assert.equal(document.activeElement, page.card("kavrin_mail"), "back to the card that opened it");
    assert.equal(layout.hasAttribute("inert"), false);
  });

  it("the add-server dialog starts in its first field and closing returns to its button", async () => {
    const page = await settingsPage();
    const { document } = page;
    await page.click(document.querySelector('.nav-btn[data-tab="connectors"]'));
    const button = page.$("add-mcp-btn");
    button.focus();
    await page.click(button);
    assert.equal(page.modalOpen(), true);
    assert.equal(document.activeElement.id, "add-mcp-id");
    await page.click("modal-cancel");
    assert.equal(page.modalOpen(), false);
    assert.equal(document.activeElement, button);
  });

  it("a dialog opened for a settings target takes the focus without an opener to return to", async () => {
    const page = await settingsPage({ pendingTab: "connectors/luminance" });
    assert.equal(page.modalOpen(), true);
    assert.ok(page.$("connector-modal").contains(page.document.activeElement));
    await page.click("modal-close");
    assert.equal(page.modalOpen(), false);
    assert.equal(page.document.querySelector(".layout").hasAttribute("inert"), false);
  });
});
