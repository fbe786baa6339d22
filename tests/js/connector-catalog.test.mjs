import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { connectorIcons } from "../../webview/tools/bundle-options.mjs";
import { loadCatalog } from "./catalog.mjs";
import { webviewDir } from "./helpers.mjs";

const catalog = await loadCatalog();

describe("connector catalog", () => {
  it("files custom connectors under custom and experimental ones under their category", () => {
    assert.equal(catalog.categoryOf("kavrin_mail"), "communication");
    assert.equal(catalog.categoryOf("mcp-slack"), "communication");
    assert.equal(catalog.categoryOf("mcp-zendesk"), "support");
    assert.equal(catalog.categoryOf("mcp-my-own-server"), "custom");
    const ids = new Set(catalog.CONNECTOR_CATEGORIES.map((c) => c.id));
    for (const entry of [...catalog.BUILTIN_CONNECTORS, ...catalog.FEATURED_MCP_SERVERS]) {
      assert.ok(ids.has(entry.category), entry.id);
    }
  });

  it("hides experimental servers unless the flag is on, in catalog order", () => {
    const all = catalog.FEATURED_MCP_SERVERS;
    const shown = catalog.getFeaturedMcpServers(false);
    assert.deepEqual(
      shown.map((e) => e.server_id),
      all.filter((e) => !catalog.EXPERIMENTAL_CONNECTOR_PRESETS.includes(e.server_id)).map((e) => e.server_id),
    );
    assert.ok(!shown.some((e) => e.server_id === "slack"));
    assert.deepEqual(catalog.getFeaturedMcpServers(true), [...all]);
  });

  it("reads a typed help desk address down to its subdomain", () => {
    const cases = [
      ["  HTTPS://Acme-Support.ZENDESK.com/agent/tickets  ", "acme-support"],
      ["acme", "acme"],
      ["http://acme.zendesk.com", "acme"],
      ["acme-", null],
      ["ac_me", null],
      ["", null],
      ["a".repeat(63), "a".repeat(63)],
      ["a".repeat(64), null],
    ];
    for (const [typed, want] of cases) assert.equal(catalog.zendeskSubdomain(typed), want, typed);
  });

  // The catalog reaches the hosted web app: nothing that authorises a connector may be in it.
  it("carries display data and local commands only", () => {
    const allowed = new Set(["id", "server_id", "category", "icon", "iconSrc", "name", "description", "url", "command", "args"]);
    for (const entry of [...catalog.BUILTIN_CONNECTORS, ...catalog.FEATURED_MCP_SERVERS]) {
      for (const key of Object.keys(entry)) assert.ok(allowed.has(key), `${entry.id}: ${key}`);
      if (entry.server_id) assert.equal(entry.id, `mcp-${entry.server_id}`);
    }
  });

  it("has an icon file for every entry but bioRxiv, and the build map carries them all", () => {
    const icons = connectorIcons();
    for (const entry of [...catalog.BUILTIN_CONNECTORS, ...catalog.FEATURED_MCP_SERVERS]) {
      const exists = fs.existsSync(path.join(webviewDir, entry.iconSrc));
      assert.equal(exists, entry.server_id !== "biorxiv", entry.iconSrc);
      if (exists) assert.match(icons[entry.iconSrc], /^data:image\/svg\+xml;base64,/);
    }
    assert.ok(icons["images/connectors/mcp.svg"]);
    assert.ok(icons["images/connectors/browser.svg"]);
  });
});
