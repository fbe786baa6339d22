// The quick-ask pill: the question goes to the assistant in the main window, and the page stows
// the pill and hides its window when it is done. The native side calls
// window.__ovraRevealSearch when it shows the window again.
import { invokeCommand } from "../shared/invoke.js";
import { logError } from "../shared/logger.js";

const FRAME_WAIT_MS = 50;

const pill = document.getElementById("pill");
const input = document.getElementById("search");
const hint = document.getElementById("hint");
const ask = document.getElementById("ask");
let hiding = false;

const stowed = () => pill.classList.contains("stowed");

function showError(text) {
  hint.textContent = text;
}

// Whichever comes first: the next frame, or a short wait for a window that draws no frames.
function frame() {
  return new Promise((done) => {
    const timer = setTimeout(done, FRAME_WAIT_MS);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      done();
    });
  });
}

function reveal() {
  input.focus();
  if (!stowed()) return;
  showError("");
  pill.classList.remove("stowed");
  pill.classList.add("appearing");
}

async function hide() {
  if (hiding) return;
  hiding = true;
  try {
    pill.classList.remove("appearing");
    pill.classList.add("stowed");
    input.value = "";
    showError("");
    // The stowed pill is drawn before the window goes away, so it never flashes on the next show.
    await frame();
    await frame();
    if (!stowed()) return;
    try {
      await invokeCommand("hide_search");
    } catch (error) {
      logError("could not hide search:", error);
      reveal();
    }
  } finally {
    hiding = false;
  }
}

async function submit() {
  const query = input.value.trim();
  if (query === "") return;
  try {
    await invokeCommand("inject_search", { query });
  } catch (error) {
    showError(error instanceof Error ? error.message : String(error));
    return;
  }
  await hide();
}

function start() {
  window.__ovraRevealSearch = reveal;
  reveal();
  window.addEventListener("focus", reveal);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") reveal();
  });
  window.addEventListener("blur", () => {
    hide();
  });
  input.addEventListener("input", () => showError(""));
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submit();
    } else if (event.key === "Escape") {
      event.preventDefault();
      hide();
    }
  });
  // Keeps the focus in the field: a blurred window would hide before the question is sent.
  ask.addEventListener("mousedown", (event) => event.preventDefault());
  ask.addEventListener("click", () => {
    input.focus();
    submit();
  });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
else start();
