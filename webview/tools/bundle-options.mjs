// esbuild options for every page script: one self-contained strict-mode IIFE per entry.
// Shared by the asset build and the page tests, so the tests run the bytes the app carries.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const webviewDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// The connector icons as data: URIs, keyed by the path the catalog gives them
// ("images/connectors/slack.svg"). Page scripts injected into the hosted web app cannot load
// them from the local scheme, so the build hands them over as the constant
// __OVRA_CONNECTOR_ICONS__.
export function connectorIcons(dir = path.join(webviewDir, "images", "connectors")) {
  const icons = {};
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith(".svg")).sort()) {
    icons[`images/connectors/${name}`] = `data:image/svg+xml;base64,${fs.readFileSync(path.join(dir, name)).toString("base64")}`;
  }
  return icons;
}

export const bundleOptions = {
  bundle: true,
  write: false,
  format: "iife",
  target: "es2020",
  platform: "browser",
  charset: "utf8",
  legalComments: "none",
  banner: { js: '"use strict";' },
  logLevel: "error",
  define: { __OVRA_CONNECTOR_ICONS__: JSON.stringify(connectorIcons()) },
};
