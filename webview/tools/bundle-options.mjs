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

// OAuth client registrations of the featured servers ({"slack": {"client_id"}, "google":
// {"client_id", "client_secret"}}) are build configuration that never enters the repository: an
// untracked JSON file named by OVRA_OAUTH_CLIENTS_FILE, else webview/oauth-clients.local.json.
// Without one, the servers that need them fail to sign in clearly. Only the settings page reads
// the constant, so no bundle injected into the hosted web app carries a client secret.
export function oauthClientsFile() {
  return process.env.OVRA_OAUTH_CLIENTS_FILE || path.join(webviewDir, "oauth-clients.local.json");
}

export function oauthClients(file = oauthClientsFile()) {
  if (!fs.existsSync(file)) return {};
  const parsed = JSON.parse(fs.readFileSync(file, "utf8"));
  return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
}

// The maker's main domain, the build's OVRA_MAKER_DOMAIN (the native side trusts the same host
// for external links): pages link to the maker's own pages under it, as the constant
// __OVRA_MAKER_DOMAIN__. Without the variable (page tests run outside the build) the build's
// default applies.
export const DEFAULT_MAKER_DOMAIN = "kavrin.test";
const HOST_NAME = /^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$/;

export function makerDomain(value = process.env.OVRA_MAKER_DOMAIN) {
  const domain = (value || DEFAULT_MAKER_DOMAIN).toLowerCase();
  if (!HOST_NAME.test(domain)) throw new Error(`OVRA_MAKER_DOMAIN is not a host name: ${JSON.stringify(value)}`);
  return domain;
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
  define: {
    __OVRA_CONNECTOR_ICONS__: JSON.stringify(connectorIcons()),
    __OVRA_OAUTH_CLIENTS__: JSON.stringify(oauthClients()),
    __OVRA_MAKER_DOMAIN__: JSON.stringify(makerDomain()),
  },
};
