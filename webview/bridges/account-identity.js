// Finds the account the hosted web app is signed in to, from the sessions it keeps in its own
// local storage, and reports it to the native side, which keeps per-account state. Other
// bridges ask window.__ovraAccountIdentity.resolve() when they send account-scoped commands.
import { invokeCommand } from "../shared/invoke.js";
import { logError, logInfo } from "../shared/logger.js";

const WATCH_INTERVAL_MS = 250;
const WATCH_WINDOW_MS = 10000;
const WATCH_ATTEMPTS = WATCH_WINDOW_MS / WATCH_INTERVAL_MS;
const LOCAL_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// Blocked storage counts as absent keys.
function readKey(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function listKeys() {
  try {
    const storage = window.localStorage;
    const keys = [];
    for (let i = 0; i < storage.length; i++) keys.push(storage.key(i));
    return keys;
  } catch {
    return [];
  }
}

function pathSlot(path) {
  const match = /^\/?u\/(\d+)(?:\/|$)/.exec(path);
  return match ? Number(match[1]) : null;
}

function llidSlot() {
  const raw = readKey("llid");
  if (raw === null) return null;
  const slot = parseInt(raw, 10);
  return Number.isInteger(slot) && slot >= 0 ? slot : null;
}

function singleSessionSlot() {
  const slots = listKeys()
    .map((key) => /^ps-(\d+)$/.exec(key))
    .filter(Boolean);
  return slots.length === 1 ? Number(slots[0][1]) : null;
}

function accountOfSlot(slot) {
  const raw = readKey(`ps-${slot}`);
  if (raw === null) return null;
  try {
    const session = JSON.parse(raw);
    const userId = session && session.UserID;
    return typeof userId === "string" && userId !== "" ? userId : null;
  } catch {
    return null;
  }
}

// The first candidate that applies decides, even when its slot holds no account.
function resolve(path) {
  const where = typeof path === "string" ? path : window.location.pathname;
  const candidates = [
    ["path", () => pathSlot(where)],
    ["llid", llidSlot],
    ["single-session", singleSessionSlot],
  ];
  for (const [signal, find] of candidates) {
    const slot = find();
    if (slot !== null) return { userId: accountOfSlot(slot), signal, slot };
  }
  return { userId: null, signal: "none", slot: null };
}

// Not awaited: a failed report is only logged, and the next page load reports again.
function report(userId) {
  const set = typeof userId === "string" && userId !== "";
  const command = set ? "set_active_account" : "clear_active_account";
  new Promise((done) => done(set ? invokeCommand(command, { userId }) : invokeCommand(command))).catch((error) =>
    logError(`[Ovra account] ${command} failed`, error),
  );
}

// A hosted page may restore its session just after load; look again for a short while.
function watchForAccountChange(reported) {
  const fingerprint = () => `${window.location.pathname}|${readKey("llid")}`;
  let last = fingerprint();
  let attempt = 0;
  const timer = setInterval(() => {
    attempt++;
    const now = fingerprint();
    const changed = now !== last;
    last = now;
    if (changed) {
      const found = resolve();
      if (found.userId && found.userId !== reported) {
        clearInterval(timer);
        logInfo(
          `[Ovra account] resolved ${found.userId} from ${found.signal} (slot ${found.slot}) ${attempt * WATCH_INTERVAL_MS}ms after load`,
        );
        report(found.userId);
        return;
      }
    }
    if (attempt >= WATCH_ATTEMPTS) {
      clearInterval(timer);
      logInfo(`[Ovra account] account unchanged within ${WATCH_WINDOW_MS}ms, stopped watching`);
    }
  }, WATCH_INTERVAL_MS);
}

function couldHoldSession() {
  const { protocol, hostname } = window.location;
  return (protocol === "http:" || protocol === "https:") && !LOCAL_HOSTS.has(hostname);
}

if (window === window.top) {
  window.__ovraAccountIdentity = { resolve };
  const found = resolve();
  if (found.userId) {
    logInfo(`[Ovra account] resolved ${found.userId} from ${found.signal} (slot ${found.slot})`);
  } else {
    logInfo(`[Ovra account] no account, from signal: ${found.signal}`);
  }
  report(found.userId);
  if (couldHoldSession()) watchForAccountChange(found.userId);
}
