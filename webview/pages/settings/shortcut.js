// The search shortcut recorder's key naming. Modifiers come first in a fixed order; the system
// key is "Super" on Linux and "Cmd" on a Mac.

const MODIFIER_CODE = /^(Control|Shift|Alt|Meta)(Left|Right)$/;

export function isModifierCode(code) {
  return MODIFIER_CODE.test(String(code || ""));
}

export function isMacAgent(userAgent) {
  return /mac/i.test(String(userAgent || ""));
}

export function heldModifiers(event, mac) {
  const held = [];
  if (event.ctrlKey) held.push("Ctrl");
  if (event.altKey) held.push("Alt");
  if (event.shiftKey) held.push("Shift");
  if (event.metaKey) held.push(mac ? "Cmd" : "Super");
  return held;
}

export function keyName(code) {
  const text = String(code || "");
  const match = /^(Key|Digit)(.)$/.exec(text);
  return match ? match[2] : text;
}

export function pendingLabel(event, mac) {
  const held = heldModifiers(event, mac);
  return held.length ? `${held.join("+")}+…` : "Press keys…";
}

export function recordedShortcut(event, mac) {
  return [...heldModifiers(event, mac), keyName(event.code)].join("+");
}
