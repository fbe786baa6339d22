// Loads the connector catalog module as the page scripts get it: bundled by the app's esbuild
// options (JSON import and build constants included), then imported as an ES module.
import path from "node:path";

import * as esbuild from "esbuild";

import { bundleOptions } from "../../webview/tools/bundle-options.mjs";
import { webviewDir } from "./helpers.mjs";

export async function loadCatalog() {
  const result = await esbuild.build({
    ...bundleOptions,
    format: "esm",
    banner: {},
    entryPoints: [path.join(webviewDir, "shared", "connector-catalog.js")],
  });
  const source = result.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);
}
