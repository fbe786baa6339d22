// The page shell and the General tab: tabs, settings targets, sign-in gating, saving, leaving,
// the shortcut recorder and the reset of the account's local configuration.
import { SETTINGS_CONNECTOR_TAB_PREFIX } from "../../shared/connector-catalog.js";
import { logError } from "../../shared/logger.js";
import { $, activeTab, call, errorText, readSettings, state } from "./page.js";
import { isMacAgent, isModifierCode, pendingLabel, recordedShortcut } from "./shortcut.js";
import { listConnectorIds, openConnectorModal, refreshActiveModal, refreshData } from "./connectors.js";
import { closeDialog, isDialogOpen } from "./dialog.js";

const RESET_TOOLTIP = "Sign in to reset account configuration";
const CONNECTORS_TOOLTIP = "Sign in to configure connectors";

let rememberedShortcut = "";
let resetAllowed = false;

function navButton(tab) {
  return [...document.querySelectorAll(".nav-btn")].find((b) => b.dataset.tab === tab) ?? null;
}

export function selectTab(tab) {
  const button = navButton(String(tab));
  const panel = $(`tab-${tab}`);
  if (!button || !panel || button.disabled) return;
  for (const b of document.querySelectorAll(".nav-btn")) b.classList.toggle("active", b === button);
  for (const p of document.querySelectorAll(".tab-panel")) p.classList.toggle("active", p === panel);
}

export function showSettingsTarget(target) {
  if (typeof target !== "string") return;
  if (!target.startsWith(SETTINGS_CONNECTOR_TAB_PREFIX)) {
    selectTab(target);
    return;
  }
  selectTab("connectors");
  const id = target.slice(SETTINGS_CONNECTOR_TAB_PREFIX.length);
  if (activeTab() === "connectors" && listConnectorIds().includes(id)) openConnectorModal(id);
}

function applyResetButton() {
  const button = $("reset-configuration");
  button.disabled = state.resetInProgress || !resetAllowed;
  if (resetAllowed) button.removeAttribute("title");
  else button.title = RESET_TOOLTIP;
}

export async function applySignedInState() {
  let signedIn = true;
  resetAllowed = false;
  try {
    const answer = await call("is_account_signed_in");
    signedIn = Boolean(answer);
    resetAllowed = answer === true;
  } catch (error) {
    logError("is_account_signed_in failed", error);
  }
  state.signedIn = signedIn;
  const nav = navButton("connectors");
  nav.disabled = !signedIn;
  if (signedIn) nav.removeAttribute("title");
  else nav.title = CONNECTORS_TOOLTIP;
  $("connectors-signed-out").hidden = signedIn;
  $("connectors-custom-mcp").hidden = !signedIn;
  $("connector-list").hidden = !signedIn;
  $("connector-search-bar").hidden = !signedIn;
  $("add-mcp-btn").disabled = !signedIn;
  applyResetButton();
  if (!signedIn && activeTab() === "connectors") selectTab("general");
  return signedIn;
}

// Reads the settings and copies the working values; an unreadable file counts as empty.
function fillGeneral() {
  const s = state.appSettings;
  $("current-shortcut").textContent = typeof s.search_shortcut === "string" ? s.search_shortcut : "";
  $("launch-startup").checked = s.launch_at_startup === true;
  $("search-shortcut-enabled").checked = s.search_shortcut_enabled !== false;
  $("settings-hotkey").checked = s.settings_hotkey_enabled !== false;
}

export function buildSettingsPayload() {
  const typed = $("search-shortcut").value;
  return {
    search_shortcut: typed !== "" ? typed : state.appSettings.search_shortcut,
    search_shortcut_enabled: $("search-shortcut-enabled").checked,
    launch_at_startup: $("launch-startup").checked,
    filesystem_allowed_roots: [...state.roots],
    filesystem_write_enabled: state.writeEnabled,
    bash_enabled: state.bashEnabled,
    settings_hotkey_enabled: $("settings-hotkey").checked,
  };
}

// Saves the page's settings; a failure reaches the caller unchanged.
export async function persistAppSettings(refreshDialog = false) {
  const payload = buildSettingsPayload();
  await call("save_app_settings", { settings: payload });
  state.appSettings = payload;
  $("current-shortcut").textContent = payload.search_shortcut ?? "";
  $("search-shortcut").value = "";
  await refreshData();
  if (refreshDialog) refreshActiveModal();
}

function stopRecording(restore) {
  if (!state.recording) return;
  state.recording = false;
  const field = $("search-shortcut");
  field.classList.remove("recording");
  if (restore) field.value = rememberedShortcut;
}

function applyShortcutEnabled() {
  const enabled = $("search-shortcut-enabled").checked;
  if (!enabled) stopRecording(true);
  $("search-shortcut").disabled = !enabled;
  $("reset-shortcut").disabled = !enabled;
}

function bindShortcutRecorder() {
  const field = $("search-shortcut");
  const mac = isMacAgent(navigator.userAgent);
  field.addEventListener("click", () => {
    if (state.recording || field.disabled) return;
    rememberedShortcut = field.value;
    field.value = "Press keys…";
    field.classList.add("recording");
    state.recording = true;
  });
  // Capture phase on the window: while recording, no other key handler of the page sees a key.
  window.addEventListener(
    "keydown",
    (event) => {
      if (!state.recording) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape" || event.code === "Escape") {
        stopRecording(true);
        return;
      }
      if (isModifierCode(event.code)) {
        field.value = pendingLabel(event, mac);
        return;
      }
      field.value = recordedShortcut(event, mac);
      state.recording = false;
      field.classList.remove("recording");
    },
    true,
  );
  window.addEventListener(
    "keyup",
    (event) => {
      if (!state.recording) return;
      if (isModifierCode(event.code)) field.value = pendingLabel(event, mac);
    },
    true,
  );
  $("search-shortcut-enabled").addEventListener("change", applyShortcutEnabled);
  applyShortcutEnabled();
}

function back() {
  $("search-shortcut").value = "";
  stopRecording(false);
  call("close_settings_window").catch((error) => logError("close_settings_window failed", error));
}

async function save() {
  try {
    await persistAppSettings();
    await call("close_settings_window");
  } catch (error) {
    window.alert(`Failed to save: ${errorText(error)}`);
  }
}

async function reset() {
  const button = $("reset-configuration");
  if (button.disabled || state.resetInProgress) return;
  state.resetInProgress = true;
  button.disabled = true;
  try {
    await call("reset_local_configuration");
  } catch (error) {
    window.alert(`Failed to reset local configuration: ${errorText(error)}`);
  } finally {
    state.resetInProgress = false;
    await applySignedInState();
  }
}

export function bindReset() {
  $("reset-configuration").addEventListener("click", reset);
}

export function bindShell() {
  bindShortcutRecorder();
  $("reset-shortcut").addEventListener("click", () => {
    stopRecording(false);
    $("search-shortcut").value = "";
  });
  $("save-settings").addEventListener("click", save);
  $("back-btn").addEventListener("click", back);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || state.recording) return;
    event.preventDefault();
    if (state.activeConnectorId !== null || isDialogOpen()) closeDialog();
    else back();
  });
}

export function bindNavigation() {
  for (const button of document.querySelectorAll(".nav-btn")) {
    button.addEventListener("click", () => selectTab(button.dataset.tab));
  }
}

export async function loadGeneral() {
  await readSettings();
  fillGeneral();
}
