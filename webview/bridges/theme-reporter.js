// Reports the hosted web app's theme (its "ovra-dark-theme" / "ovra-light-theme" marker
// element) to the native side, so the local pages can follow it.
import { invokeCommand } from "../shared/invoke.js";
import { logError } from "../shared/logger.js";

let lastReported = null;
let scheduled = false;

function currentTheme() {
  if (document.getElementById("ovra-dark-theme")) return "dark";
  if (document.getElementById("ovra-light-theme")) return "light";
  return null;
}

function check() {
  scheduled = false;
  const theme = currentTheme();
  if (!theme || theme === lastReported) return;
  // Remembered before the answer, so a failed report is not repeated until the theme changes.
  lastReported = theme;
  new Promise((resolve) => resolve(invokeCommand("report_web_theme", { theme }))).catch((error) => {
    logError("report_web_theme failed", error);
  });
}

// Many mutations in one frame cost one check.
function schedule() {
  if (scheduled) return;
  scheduled = true;
  requestAnimationFrame(check);
}

new MutationObserver(schedule).observe(document, {
  childList: true,
  subtree: true,
  attributes: true,
  attributeFilter: ["id"],
});
schedule();
