// System notifications for the hosted page.
import { invokeCommand } from "../shared/invoke.js";
import { hasInvoke } from "../shared/shell.js";

function signedInAccount() {
  const identity = window.__ovraAccountIdentity;
  const userId = identity && typeof identity.resolve === "function" ? identity.resolve().userId : null;
  return typeof userId === "string" && userId !== "" ? userId : null;
}

if (window === window.top && hasInvoke()) {
  window.OvraNotifications = {
    async getPermissionState() {
      return invokeCommand("desktop_notification_permission_state");
    },
    async isPermissionGranted() {
      return invokeCommand("desktop_notification_permission", { request: false });
    },
    async requestPermission() {
      return invokeCommand("desktop_notification_permission", { request: true });
    },
    async openSettings() {
      return invokeCommand("desktop_notification_open_settings");
    },
    async show(input) {
      const userId = signedInAccount();
      if (!userId) throw new Error("No account is signed in");
      return invokeCommand("desktop_notification_show", { ...(input || {}), userId });
    },
  };
}
