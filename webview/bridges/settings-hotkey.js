// The platform's settings shortcut (Command+comma on a Mac, Control+comma elsewhere) opens the
// app's settings from the hosted page too.
import { invokeCommand } from "../shared/invoke.js";
import { logError } from "../shared/logger.js";

const isMac = String(navigator.userAgent).toLowerCase().includes("mac");

window.addEventListener(
  "keydown",
  (event) => {
    if (event.key !== "," || event.altKey || event.shiftKey) return;
    const primary = isMac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
    if (!primary) return;
    // The page's own handlers still see the key; only the default action goes.
    event.preventDefault();
    new Promise((done) => done(invokeCommand("open_settings_window", { source: "hotkey" }))).catch((error) =>
      logError("open_settings_window failed", error),
    );
  },
  true,
);
