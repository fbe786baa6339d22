// Runs the page scripts as the app ships them (bundled with the app's own esbuild options)
// inside a jsdom window with a fake window shell.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";
import { JSDOM } from "jsdom";

import { bundleOptions } from "../../webview/tools/bundle-options.mjs";

export const webviewDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../webview");

const bundles = new Map();
export async function bundle(entry) {
  if (!bundles.has(entry)) {
    const result = await esbuild.build({ ...bundleOptions, entryPoints: [path.join(webviewDir, entry)] });
    bundles.set(entry, result.outputFiles[0].text);
  }
  return bundles.get(entry);
}

// A fake of the shell's IPC object: records every call; `answer(command, args)` decides the
// outcome (a value, or a thrown error for a rejection).
export function fakeShell(answer = () => null) {
  const calls = [];
  const listeners = new Map();
  const ipc = {
    invoke(command, ...rest) {
      calls.push(rest.length ? { command, args: rest[0] } : { command });
      try {
        return Promise.resolve(answer(command, rest[0]));
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
  const api = {
    core: { invoke: (...a) => ipc.invoke(...a) },
    event: {
      listen(event, handler) {
        listeners.set(event, handler);
        return Promise.resolve(() => listeners.delete(event));
      },
    },
  };
  return {
    ipc,
    api,
    calls,
    emit: (event, payload) => listeners.get(event)?.({ event, payload }),
    // Copies in this realm, so page-made objects compare by value.
    commands: (name) => calls.filter((c) => c.command === name).map((c) => JSON.parse(JSON.stringify(c))),
  };
}

// A colour-scheme media query whose answer a test can flip.
export function fakeColorScheme(dark) {
  const query = {
    matches: dark,
    listeners: [],
    addEventListener(type, fn) {
      if (type === "change") this.listeners.push(fn);
    },
    set(value) {
      this.matches = value;
      for (const fn of this.listeners) fn({ matches: value });
    },
  };
  return query;
}

export function pageWindow({ page, html, shell, colorScheme }) {
  const markup = html ?? fs.readFileSync(path.join(webviewDir, "pages", page), "utf8");
  const dom = new JSDOM(markup, { runScripts: "outside-only", pretendToBeVisual: true });
  const { window } = dom;
  if (shell) {
    window.__OVRA_IPC__ = shell.ipc;
    window.__OVRA__ = shell.api;
  }
  if (colorScheme) window.matchMedia = () => colorScheme;
  // Console output of the page goes nowhere during tests.
  for (const m of ["error", "warn", "info", "debug", "log"]) window.console[m] = () => {};
  return window;
}

export async function run(window, entry) {
  window.eval(await bundle(entry));
}

export async function settle(window) {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export function nextFrame(window) {
  return new Promise((resolve) => window.requestAnimationFrame(() => setTimeout(resolve, 0)));
}
