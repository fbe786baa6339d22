// The connector dialog's plumbing: opening and closing it, where the keyboard focus goes, and
// its primary action. While it is open the page behind it is inert, Tab and Shift+Tab stay
// inside it, and closing it gives the focus back to what opened it.
import { $, state } from "./page.js";

// The footer actions of the open dialog, set by the connector's own rules.
export const actions = { primary: null, disconnect: null, remove: null };

const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";
const FIELDS = "input, select, textarea";

// What had the focus when the dialog opened, and how to find it again when the list behind
// the dialog was drawn anew meanwhile (a connector card, a button with an id).
let opener = null;
let openerKey = null;

const backdrop = () => $("connector-modal-backdrop");
const dialog = () => $("connector-modal");

export function isDialogOpen() {
  const node = backdrop();
  return Boolean(node) && !node.hidden;
}

// Whether the node can take the focus now: enabled, in the tab order, and not inside anything
// hidden (a hidden attribute, or a tab panel of the dialog that is not shown).
function reachable(node, root) {
  if (node.disabled || node.tabIndex < 0) return false;
  if (node.tagName === "INPUT" && node.type === "hidden") return false;
  for (let n = node; n && n !== root.parentElement; n = n.parentElement) {
    if (n.hidden || n.inert) return false;
    if (n.classList.contains("modal-panel") && !n.classList.contains("active")) return false;
  }
  return true;
}

// The dialog's focusable elements in tab order (document order; the dialog sets no positive
// tabindex).
export function dialogFocusables() {
  const root = dialog();
  if (!root) return [];
  return [...root.querySelectorAll(FOCUSABLE)].filter((node) => reachable(node, root));
}

// The first field, else the primary button, else whatever comes first.
function initialFocus() {
  const root = dialog();
  const reachableNow = dialogFocusables();
  const field = reachableNow.find((node) => node.matches(FIELDS) && root.querySelector("#modal-auth-fields")?.contains(node));
  if (field) return field;
  const primary = $("modal-primary");
  if (primary && reachableNow.includes(primary)) return primary;
  return reachableNow[0] ?? null;
}

function setBehindInert(inert) {
  const own = backdrop();
  for (const child of document.body.children) {
    if (child === own || child.tagName === "SCRIPT") continue;
    if (inert) child.setAttribute("inert", "");
    else child.removeAttribute("inert");
  }
}

function remember(node) {
  opener = node && node !== document.body && node !== document.documentElement ? node : null;
  openerKey = null;
  if (!opener) return;
  const connector = opener.getAttribute("data-connector-id");
  if (connector !== null) openerKey = { connector };
  else if (opener.id) openerKey = { id: opener.id };
}

function openerNow() {
  if (opener && opener.isConnected) return opener;
  if (openerKey && openerKey.id) return document.getElementById(openerKey.id);
  if (openerKey) {
    for (const node of document.querySelectorAll("[data-connector-id]")) {
      if (node.getAttribute("data-connector-id") === openerKey.connector) return node;
    }
  }
  return null;
}

// Shows the dialog, or keeps it shown when its content was drawn again; the focus goes in
// unless it already is inside.
export function openDialog() {
  const wasOpen = isDialogOpen();
  if (!wasOpen) remember(document.activeElement);
  backdrop().hidden = false;
  setBehindInert(true);
  const root = dialog();
  if (!wasOpen || !root.contains(document.activeElement)) initialFocus()?.focus();
}

export function closeDialog() {
  const wasOpen = isDialogOpen();
  backdrop().hidden = true;
  state.activeConnectorId = null;
  setBehindInert(false);
  if (!wasOpen) return;
  const back = openerNow();
  opener = null;
  openerKey = null;
  if (back && typeof back.focus === "function") back.focus();
}

// Tab from the last element goes to the first, Shift+Tab from the first to the last; focus that
// is outside (the page behind, nothing at all) comes back in.
function keepTabInside(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey || !isDialogOpen()) return;
  const list = dialogFocusables();
  event.preventDefault();
  if (list.length === 0) return;
  const at = list.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  const next = at === -1 ? (event.shiftKey ? list.length - 1 : 0) : (at + step + list.length) % list.length;
  list[next].focus();
}

function keepFocusInside(event) {
  if (!isDialogOpen() || dialog().contains(event.target)) return;
  initialFocus()?.focus();
}

export function bindDialog() {
  document.addEventListener("keydown", keepTabInside, true);
  document.addEventListener("focusin", keepFocusInside);
  $("modal-close").addEventListener("click", closeDialog);
  $("modal-cancel").addEventListener("click", closeDialog);
  backdrop().addEventListener("click", (event) => {
    if (event.target === backdrop()) closeDialog();
  });
  $("modal-primary").addEventListener("click", () => {
    if (!$("modal-primary").disabled && actions.primary) actions.primary();
  });
}
