// Keeps the local page's data-theme in step with the hosted web app's theme, falling back to
// the system's colour scheme until the web app has reported one. Silent on every failure.
import { invokeCommand } from "../shared/invoke.js";
import { eventListen } from "../shared/shell.js";

const root = document.documentElement;
const systemDark = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
let webTheme = null;
// An event that arrived before get_web_theme answered is newer than that answer.
let themeFromEvent = false;

function apply() {
  root.setAttribute("data-theme", webTheme || (systemDark && systemDark.matches ? "dark" : "light"));
}

function isTheme(value) {
  return value === "light" || value === "dark";
}

apply();

if (systemDark) {
  if (typeof systemDark.addEventListener === "function") systemDark.addEventListener("change", apply);
  else if (typeof systemDark.addListener === "function") systemDark.addListener(apply);
}

try {
  Promise.resolve(invokeCommand("get_web_theme")).then(
    (theme) => {
      if (isTheme(theme) && !themeFromEvent) {
        webTheme = theme;
        apply();
      }
    },
    () => {},
  );
} catch {
  // No native side: the system preference decides.
}

try {
  const listen = eventListen();
  if (listen) {
    Promise.resolve(
      listen("web-theme:changed", (event) => {
        const theme = event && event.payload;
        if (!isTheme(theme)) return;
        themeFromEvent = true;
        webTheme = theme;
        apply();
      }),
    ).catch(() => {});
  }
} catch {
  // A failing subscription leaves the page on the theme it has.
}
