// Hands the main window the question typed into the quick-ask window.
import { invokeCommand } from "../shared/invoke.js";
import { hasInvoke } from "../shared/shell.js";

if (window === window.top && hasInvoke()) {
  window.OvraQuickAsk = {
    async take(nonce) {
      const question = await invokeCommand("take_quick_ask", { nonce });
      return question ?? null;
    },
  };
}
