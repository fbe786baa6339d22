import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { settingsPage } from "./settings-fixture.mjs";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";

// Key events as the recorder sees them: [type, code, held modifiers].
const down = (code, mods = {}) => ["keydown", code, mods];
const up = (code, mods = {}) => ["keyup", code, mods];

async function press(page, events) {
  const { window } = page;
  for (const [type, code, mods] of events) {
    const key = code === "Escape" ? "Escape" : code.replace(/^(Key|Digit)/, "");
    window.document.body.dispatchEvent(
      new window.KeyboardEvent(type, { code, key, bubbles: true, cancelable: true, ...mods }),
    );
  }
  await page.idle();
}

describe("settings page: shortcut recorder", () => {
  const cases = [
    { name: "held modifiers show a pending label", ua: LINUX, keys: [down("ControlLeft", { ctrlKey: true }), down("ShiftLeft", { ctrlKey: true, shiftKey: true })], field: "Ctrl+Shift+…" },
    { name: "a key ends the recording with its modifiers in fixed order", ua: LINUX, keys: [down("ShiftLeft", { shiftKey: true }), down("KeyL", { ctrlKey: true, shiftKey: true })], field: "Ctrl+Shift+L" },
    { name: "the system key reads Super on Linux", ua: LINUX, keys: [down("MetaLeft", { metaKey: true }), down("Space", { metaKey: true, altKey: true })], field: "Alt+Super+Space" },
    { name: "the system key reads Cmd on a Mac", ua: MAC, keys: [down("KeyK", { metaKey: true, altKey: true })], field: "Alt+Cmd+K" },
    { name: "digits lose their prefix, other codes stay", ua: LINUX, keys: [down("Digit5", { ctrlKey: true })], field: "Ctrl+5" },
    { name: "a key alone is accepted as it is", ua: LINUX, keys: [down("F5")], field: "F5" },
    { name: "releasing a modifier refreshes the label", ua: LINUX, keys: [down("ControlLeft", { ctrlKey: true }), down("AltRight", { ctrlKey: true, altKey: true }), up("ControlLeft", { altKey: true })], field: "Alt+…" },
    { name: "releasing the last modifier asks for keys again", ua: LINUX, keys: [down("ControlLeft", { ctrlKey: true }), up("ControlLeft")], field: "Press keys…" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await settingsPage({ userAgent: c.ua });
      await page.click("search-shortcut");
      assert.equal(page.$("search-shortcut").value, "Press keys…");
      await press(page, c.keys);
      assert.equal(page.$("search-shortcut").value, c.field);
    });
  }

  it("Escape while recording restores the field and closes neither the window nor a dialog", async () => {
    const page = await settingsPage();
    await page.click("search-shortcut");
    await press(page, [down("KeyK", { ctrlKey: true })]);
    await page.click("search-shortcut");
    await press(page, [down("AltLeft", { altKey: true }), down("Escape")]);
    assert.equal(page.$("search-shortcut").value, "Ctrl+K");
    assert.deepEqual(page.shell.commands("close_settings_window"), []);
    // Not recording any more: the next Escape leaves the page.
    await page.key("Escape", {}, page.document.body);
    assert.equal(page.shell.commands("close_settings_window").length, 1);
  });

  it("unchecking the search shortcut cancels a recording and disables the field", async () => {
    const page = await settingsPage();
    await page.click("search-shortcut");
    await page.choose("search-shortcut-enabled", false);
    assert.equal(page.$("search-shortcut").value, "");
    assert.equal(page.$("search-shortcut").disabled, true);
    assert.equal(page.$("reset-shortcut").disabled, true);
    await press(page, [down("KeyL", { ctrlKey: true })]);
    assert.equal(page.$("search-shortcut").value, "", "keys no longer record");
  });

  it("a disabled shortcut at load starts with the field disabled", async () => {
    const page = await settingsPage({ settings: { search_shortcut: "Ctrl+L", search_shortcut_enabled: false, launch_at_startup: false } });
    assert.equal(page.$("search-shortcut").disabled, true);
  });
});

describe("settings page: saving and leaving", () => {
  it("Save sends the payload in its key order, keeps an empty shortcut, then closes", async () => {
    const page = await settingsPage({
      settings: { search_shortcut: "Alt+Space", search_shortcut_enabled: true, launch_at_startup: false, filesystem_allowed_roots: ["/srv"], bash_enabled: true },
    });
    await page.choose("launch-startup", true);
    await page.click("save-settings");
    const [saved] = page.shell.commands("save_app_settings");
    assert.deepEqual(Object.keys(saved.args.settings), [
      "search_shortcut", "search_shortcut_enabled", "launch_at_startup", "filesystem_allowed_roots",
      "filesystem_write_enabled", "bash_enabled", "settings_hotkey_enabled",
    ]);
    assert.deepEqual(saved.args.settings, {
      search_shortcut: "Alt+Space", search_shortcut_enabled: true, launch_at_startup: true,
      filesystem_allowed_roots: ["/srv"], filesystem_write_enabled: false, bash_enabled: true, settings_hotkey_enabled: true,
    });
    assert.equal(saved.args.userId, undefined);
    assert.equal(page.shell.commands("close_settings_window").length, 1);
  });

  it("a recorded shortcut is saved and becomes the current one", async () => {
    const page = await settingsPage();
    await page.click("search-shortcut");
    await press(page, [down("KeyJ", { ctrlKey: true, altKey: true })]);
    await page.click("save-settings");
    assert.equal(page.native.settings.search_shortcut, "Ctrl+Alt+J");
    assert.equal(page.$("current-shortcut").textContent, "Ctrl+Alt+J");
    assert.equal(page.$("search-shortcut").value, "");
  });

  it("a failed save alerts and keeps the page open with its values", async () => {
    const page = await settingsPage({ handlers: { save_app_settings: () => { throw new Error("disk full"); } } });
    await page.choose("launch-startup", true);
    await page.click("save-settings");
    assert.deepEqual(page.dialogs.alerts, ["Failed to save: disk full"]);
    assert.deepEqual(page.shell.commands("close_settings_window"), []);
    assert.equal(page.$("launch-startup").checked, true);
  });

  it("Back sends nothing unsaved and closes", async () => {
    const page = await settingsPage();
    await page.click("search-shortcut");
    await press(page, [down("KeyJ", { ctrlKey: true })]);
    await page.click("back-btn");
    assert.equal(page.$("search-shortcut").value, "");
    assert.deepEqual(page.shell.commands("save_app_settings"), []);
    assert.equal(page.shell.commands("close_settings_window").length, 1);
  });

  it("Escape closes an open connector dialog first, then the window", async () => {
    const page = await settingsPage({ pendingTab: "connectors/filesystem" });
    assert.equal(page.modalOpen(), true);
    await page.key("Escape", {}, page.document.body);
    assert.equal(page.modalOpen(), false);
    assert.deepEqual(page.shell.commands("close_settings_window"), []);
    await page.key("Escape", {}, page.document.body);
    assert.equal(page.shell.commands("close_settings_window").length, 1);
  });

  it("unreadable settings show the defaults", async () => {
    const page = await settingsPage({ handlers: { get_app_settings: () => { throw new Error("Failed to parse settings: x"); } } });
    assert.equal(page.$("current-shortcut").textContent, "");
    assert.equal(page.$("launch-startup").checked, false);
    assert.equal(page.$("search-shortcut-enabled").checked, true);
    assert.equal(page.$("settings-hotkey").checked, true);
  });
});

describe("settings page: targets and sign-in", () => {
  const cases = [
    { target: "connectors/bash", tab: "connectors", dialog: "Shell" },
    { target: "connectors/unknown", tab: "connectors", dialog: null },
    { target: "connectors", tab: "connectors", dialog: null },
    { target: "general", tab: "general", dialog: null },
    { target: "nonsense", tab: "general", dialog: null },
  ];
  for (const c of cases) {
    it(`the pending target ${c.target} is taken once at load`, async () => {
      const page = await settingsPage({ pendingTab: c.target });
      assert.equal(page.activeTab(), c.tab);
      assert.equal(page.modalOpen() ? page.$("modal-title").textContent : null, c.dialog);
      assert.equal(page.native.pendingTab, null);
    });
  }

  it("later targets arrive as events; a payload that is not a text is ignored", async () => {
    const page = await settingsPage();
    page.shell.emit("settings:show-tab", { tab: "connectors" });
    await page.idle();
    assert.equal(page.activeTab(), "general");
    page.shell.emit("settings:show-tab", "connectors/filesystem");
    await page.idle();
    assert.equal(page.activeTab(), "connectors");
    assert.equal(page.$("modal-title").textContent, "Filesystem");
  });

  it("signed out, connectors and reset are gated", async () => {
    const page = await settingsPage({ signedIn: false, pendingTab: "connectors" });
    const nav = page.document.querySelector('.nav-btn[data-tab="connectors"]');
    assert.equal(nav.disabled, true);
    assert.equal(nav.title, "Sign in to configure connectors");
    assert.equal(page.activeTab(), "general");
    assert.equal(page.$("connectors-signed-out").hidden, false);
    assert.equal(page.$("connector-list").hidden, true);
    assert.equal(page.$("add-mcp-btn").disabled, true);
    assert.equal(page.$("reset-configuration").disabled, true);
    assert.equal(page.$("reset-configuration").title, "Sign in to reset account configuration");
    assert.deepEqual(page.shell.commands("get_tool_registry"), [], "no connector data while signed out");
  });

  it("signing out while on the Connectors tab goes back to General", async () => {
    let signedIn = true;
    const page = await settingsPage({ pendingTab: "connectors", handlers: { is_account_signed_in: () => signedIn } });
    assert.equal(page.activeTab(), "connectors");
    signedIn = false;
    page.shell.emit("connectors:changed", null);
    await page.idle();
    assert.equal(page.activeTab(), "general");
  });

  it("a sign-in check that fails counts as signed in without reset", async () => {
    const page = await settingsPage({ handlers: { is_account_signed_in: () => { throw new Error("no state"); } } });
    assert.equal(page.document.querySelector('.nav-btn[data-tab="connectors"]').disabled, false);
    assert.equal(page.$("reset-configuration").disabled, true);
  });
});

describe("settings page: reset of the account configuration", () => {
  it("sends the reset once and enables the button again", async () => {
    const page = await settingsPage();
    assert.equal(page.$("reset-configuration").disabled, false);
    await page.click("reset-configuration");
    assert.equal(page.shell.commands("reset_local_configuration").length, 1);
    assert.equal(page.$("reset-configuration").disabled, false);
  });

  it("a failed reset alerts and recomputes the button", async () => {
    const page = await settingsPage({ handlers: { reset_local_configuration: () => { throw new Error("keychain locked"); } } });
    await page.click("reset-configuration");
    assert.deepEqual(page.dialogs.alerts, ["Failed to reset local configuration: keychain locked"]);
    assert.equal(page.$("reset-configuration").disabled, false);
  });
});
