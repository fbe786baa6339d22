// The sign-in page: one button that starts the browser sign-in, then redeems it.
import { invokeCommand } from "../shared/invoke.js";
import { logError } from "../shared/logger.js";

const BUTTON_START = "Sign in with your browser";
const BUTTON_STARTED = "I've signed in";
const HINTS = {
  idle: "",
  waiting: "Finish signing in, in your browser. This window continues automatically.",
  failed: "Something went wrong starting sign-in. Please try again.",
};

const button = document.getElementById("sign-in");
const hint = document.getElementById("hint");
// True after the first successful start of this page load; later clicks redeem it.
let started = false;

function showHint(state) {
  hint.textContent = HINTS[state];
  hint.className = state === "idle" ? "login-hint" : `login-hint ${state}`;
}

// Every click sends a request, also while an earlier one is outstanding.
button.addEventListener("click", () => {
  new Promise((resolve) => resolve(invokeCommand("start_browser_login", { redeem: started }))).then(
    () => {
      started = true;
      button.textContent = BUTTON_STARTED;
      showHint("waiting");
    },
    (error) => {
      logError("sign-in request failed", error);
      showHint("failed");
      if (!started) button.textContent = BUTTON_START;
    },
  );
});
