// Helpers for the main window's bridges: a page at any URL with the fake shell, a clock the
// test moves by hand, and a look inside the closed shadow trees the bridges make.
import { JSDOM } from "jsdom";

export function hostedWindow({ url = "https://ovra.example.test/", shell, storage = {}, userAgent, html } = {}) {
  const dom = new JSDOM(html ?? "<!doctype html><html><head></head><body></body></html>", {
    url,
    runScripts: "outside-only",
    pretendToBeVisual: true,
  });
  const { window } = dom;
  for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
  if (shell) {
    window.__OVRA_IPC__ = shell.ipc;
    window.__OVRA__ = shell.api;
  }
  if (userAgent !== undefined) Object.defineProperty(window.navigator, "userAgent", { value: userAgent });
  for (const m of ["error", "warn", "info", "debug", "log"]) window.console[m] = () => {};
  return window;
}

// setTimeout/setInterval of the page under the test's control; advance() runs what falls due.
export function fakeClock(window) {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, every, args) => {
    const id = nextId++;
    timers.set(id, { at: now + Math.max(0, Number(ms) || 0), run: () => fn(...args), every });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, null, args);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, Math.max(1, Number(ms) || 0), args);
  window.clearTimeout = (id) => timers.delete(id);
  window.clearInterval = (id) => timers.delete(id);
  return {
    now: () => now,
    pending: () => timers.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) {
          if (timer.at <= end && (!due || timer.at < due.timer.at)) due = { id, timer };
        }
        if (!due) break;
        now = due.timer.at;
        if (due.timer.every) due.timer.at += due.timer.every;
        else timers.delete(due.id);
        due.timer.run();
      }
      now = end;
    },
  };
}

// jsdom has neither constructable style sheets nor adoptedStyleSheets: enough of both to run
// the toasts, and every shadow root the page attaches, closed ones included.
export function shadowRoots(window) {
  const roots = [];
  window.CSSStyleSheet.prototype.replaceSync = function replaceSync(text) {
    this.cssText = text;
  };
  const attach = window.Element.prototype.attachShadow;
  window.Element.prototype.attachShadow = function attachShadow(init) {
    const root = attach.call(this, init);
    roots.push({ host: this, root, mode: init.mode });
    return root;
  };
  return roots;
}

export const logLines = (shell) => shell.commands("plugin:log|log").map((c) => c.args);
