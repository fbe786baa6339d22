// esbuild options for every page script: one self-contained strict-mode IIFE per entry.
// Shared by the asset build and the page tests, so the tests run the bytes the app carries.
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
};
