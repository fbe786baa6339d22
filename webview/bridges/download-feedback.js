// A toast for each finished download, which the native side announces by calling
// window.__ovraDownloadFeedback. The toasts live in a closed shadow tree so the page's styles
// cannot reach them, and their style sheet is adopted because the page's CSP may refuse a
// script-made <style>. File names reach the DOM only as text.
import { invokeCommand } from "../shared/invoke.js";

const MAX_TOASTS = 3;
const DISMISS_AFTER_MS = 8000;

const STYLE = `
:host { all: initial; }
.stack { display: flex; flex-direction: column; gap: 8px; }
.toast {
  box-sizing: border-box;
  width: 360px;
  max-width: calc(100vw - 48px);
  padding: 16px;
  border: 1px solid var(--border-norm, #7775);
  border-radius: 12px;
  background: var(--background-norm, #fff);
  color: var(--text-norm, #222);
  box-shadow: 0 8px 24px rgba(0, 0, 0, 0.16);
  font: 14px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
}
.text { margin: 0 0 12px; overflow-wrap: anywhere; }
.buttons { display: flex; gap: 8px; }
.dismiss { margin-left: auto; }
button {
  font: inherit;
  padding: 4px 12px;
  border: 1px solid var(--border-norm, #7775);
  border-radius: 8px;
  background: var(--background-weak, #efedf7);
  color: inherit;
  cursor: pointer;
}
button:focus-visible { outline: 2px solid var(--interaction-norm, #9b81ff); outline-offset: 2px; }
button:disabled { opacity: 0.6; cursor: default; }
`;

let stack = null;
const toasts = [];
const queued = [];

function ensureHost() {
  if (stack) return stack;
  const host = document.createElement("div");
  Object.assign(host.style, {
    position: "fixed",
    right: "24px",
    bottom: "24px",
    zIndex: "2147483647",
    maxWidth: "calc(100vw - 48px)",
  });
  const root = host.attachShadow({ mode: "closed" });
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(STYLE);
  root.adoptedStyleSheets = [sheet];
  stack = document.createElement("div");
  stack.className = "stack";
  root.append(stack);
  document.body.append(host);
  return stack;
}

function button(label, className) {
  const element = document.createElement("button");
  element.type = "button";
  element.className = className;
  element.textContent = label;
  return element;
}

function showToast(result) {
  const list = ensureHost();
  while (toasts.length >= MAX_TOASTS) toasts[0].dismiss();

  const success = result.success === true;
  const name = typeof result.name === "string" && result.name !== "" ? result.name : null;
  const id = typeof result.id === "string" && result.id !== "" ? result.id : null;

  const card = document.createElement("div");
  card.className = "toast";
  card.setAttribute("role", success ? "status" : "alert");
  card.setAttribute("aria-live", success ? "polite" : "assertive");
  const text = document.createElement("p");
  text.className = "text";
  if (!success) text.textContent = "Couldn\u2019t download the file. Please try again.";
  else text.textContent = name ? `Downloaded ${name}` : "File downloaded";
  const buttons = document.createElement("div");
  buttons.className = "buttons";
  card.append(text, buttons);

  let timer = null;
  let pointerInside = false;
  let focusInside = false;
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const restart = () => {
    stop();
    timer = setTimeout(() => toast.dismiss(), DISMISS_AFTER_MS);
  };
  const toast = {
    card,
    dismiss() {
      stop();
      const at = toasts.indexOf(toast);
      if (at >= 0) toasts.splice(at, 1);
      card.remove();
    },
  };

  if (success && id) {
    const reveal = button(result.mac === true ? "Show in Finder" : "Show in folder", "reveal");
    reveal.addEventListener("click", () => {
      reveal.disabled = true;
      new Promise((done) => done(invokeCommand("reveal_download", { id }))).then(
        () => toast.dismiss(),
        () => {
          text.textContent = "Couldn\u2019t find the file. It may have moved or been removed.";
          reveal.disabled = false;
        },
      );
    });
    buttons.append(reveal);
  }
  const dismiss = button("Dismiss", "dismiss");
  dismiss.addEventListener("click", () => toast.dismiss());
  buttons.append(dismiss);

  card.addEventListener("mouseenter", () => {
    pointerInside = true;
    stop();
  });
  card.addEventListener("mouseleave", () => {
    pointerInside = false;
    if (!focusInside) restart();
  });
  card.addEventListener("focusin", () => {
    focusInside = true;
    stop();
  });
  card.addEventListener("focusout", (event) => {
    if (event.relatedTarget && card.contains(event.relatedTarget)) return;
    focusInside = false;
    if (!pointerInside) restart();
  });

  toasts.push(toast);
  list.append(card);
  restart();
}

function flush() {
  while (queued.length > 0 && document.body) showToast(queued.shift());
}

if (window === window.top) {
  window.__ovraDownloadFeedback = (result) => {
    const feedback = result !== null && typeof result === "object" ? result : {};
    // Before the body exists the toasts wait, in order, for the document's content.
    if (!document.body || queued.length > 0) {
      queued.push(feedback);
      return;
    }
    showToast(feedback);
  };
  if (!document.body) document.addEventListener("DOMContentLoaded", flush, { once: true });
}
