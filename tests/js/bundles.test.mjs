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

// OAuth client registrations are build configuration: only the settings page carries them, and
// nothing injected into the hosted web app carries a secret, scopes or authorisation parameters.
it("only the settings page carries OAuth client configuration", async () => {
  const fs = await import("node:fs");
  const os = await import("node:os");
  const path = await import("node:path");
  const esbuild = await import("esbuild");
  const { bundleOptions, oauthClients } = await import("../../webview/tools/bundle-options.mjs");
  const { webviewDir } = await import("./helpers.mjs");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ovra-clients-"));
  const file = path.join(dir, "clients.json");
  fs.writeFileSync(file, JSON.stringify({ google: { client_id: "gid-marker", client_secret: "gsecret-marker" }, slack: { client_id: "sid-marker" } }));
  const options = { ...bundleOptions, define: { ...bundleOptions.define, __OVRA_OAUTH_CLIENTS__: JSON.stringify(oauthClients(file)) } };
  const build = async (entry) => (await esbuild.build({ ...options, entryPoints: [path.join(webviewDir, entry)] })).outputFiles[0].text;
  try {
    const bridges = fs.readdirSync(path.join(webviewDir, "bridges")).filter((n) => n.endsWith(".js"));
    assert.ok(bridges.includes("connectors.js"));
    for (const name of bridges) {
      const text = await build(`bridges/${name}`);
      for (const needle of ["client_secret", "scopes", "authorize_params", "gsecret-marker", "gid-marker", "sid-marker"]) {
        assert.equal(text.includes(needle), false, `${name} carries ${needle}`);
      }
    }
    const settings = await build("pages/settings.js");
    assert.ok(settings.includes("gsecret-marker") && settings.includes("sid-marker"), "the settings page gets the clients");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // The sources themselves hold no registration.
  for (const file of ["pages/settings/mcp-setup.js", "shared/connector-catalog.js"]) {
    assert.doesNotMatch(fs.readFileSync(path.join(webviewDir, file), "utf8"), /client_secret:\s*["'][^"']+["']/);
  }
});

it("the settings page leaves no globals behind", async () => {
  const window = pageWindow({ page: "settings.html", shell: fakeShell() });
  const before = new Set(Object.getOwnPropertyNames(window));
  await run(window, "pages/settings.js");
  await settle(window);
  assert.deepEqual(Object.getOwnPropertyNames(window).filter((name) => !before.has(name)), []);
});

// The maker domain is the build's, checked as a host name before it is spliced into a page.
it("the maker domain comes from the build and must be a host name", async () => {
  const esbuild = await import("esbuild");
  const path = await import("node:path");
  const { bundleOptions, makerDomain, DEFAULT_MAKER_DOMAIN } = await import("../../webview/tools/bundle-options.mjs");
  const { webviewDir } = await import("./helpers.mjs");
  assert.equal(makerDomain(undefined), DEFAULT_MAKER_DOMAIN);
  assert.equal(makerDomain("Maker.Example"), "maker.example");
  for (const bad of ["maker.example/x", "a b", "maker.example\"", "-maker.example", "maker..example"]) {
    assert.throws(() => makerDomain(bad), /OVRA_MAKER_DOMAIN is not a host name/, bad);
  }
  const options = { ...bundleOptions, define: { ...bundleOptions.define, __OVRA_MAKER_DOMAIN__: JSON.stringify(makerDomain("maker.example")) } };
  const text = (await esbuild.build({ ...options, entryPoints: [path.join(webviewDir, "pages/settings.js")] })).outputFiles[0].text;
  assert.ok(text.includes("maker.example"));
  assert.equal(text.includes("kavrin.example"), false);
});
