// Prints the featured servers' endpoints and commands as the catalog module exports them, for
// the native test that checks its line reader against the module.
import { loadCatalog } from "./catalog.mjs";

const catalog = await loadCatalog();
const urls = catalog.FEATURED_MCP_SERVERS.filter((e) => e.url !== undefined).map((e) => e.url);
const commands = catalog.FEATURED_MCP_SERVERS.filter((e) => e.command !== undefined).map((e) => ({
  command: e.command,
  args: e.args ?? [],
}));
process.stdout.write(JSON.stringify({ urls, commands }));
