// The settings page: General and Connectors tabs over the main window.
import { call, listen } from "./settings/page.js";
import {
  applySignedInState,
  bindNavigation,
  bindReset,
  bindShell,
  loadGeneral,
  showSettingsTarget,
} from "./settings/general.js";
import { bindConnectors, refreshActiveModal, refreshData } from "./settings/connectors.js";
import { registerBuiltinConnectors } from "./settings/builtin.js";
import { registerMcpConnectors } from "./settings/mcp.js";
import { bindDialog } from "./settings/dialog.js";
import { logError } from "../shared/logger.js";

async function start() {
  registerBuiltinConnectors();
  registerMcpConnectors();
  bindReset();
  const signedIn = await applySignedInState();
  await loadGeneral();
  if (signedIn) await refreshData();
  bindNavigation();
  try {
    const target = await call("take_pending_settings_tab");
    if (target) showSettingsTarget(target);
  } catch (error) {
    logError("take_pending_settings_tab failed", error);
  }
  listen("settings:show-tab", (payload) => showSettingsTarget(payload));
  listen("connectors:changed", async () => {
    if (await applySignedInState()) await refreshData();
  });
  listen("connector:changed", async () => {
    await refreshData();
    refreshActiveModal();
  });
  bindDialog();
  bindConnectors();
  bindShell();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
else start();
