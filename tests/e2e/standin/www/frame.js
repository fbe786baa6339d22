// Runs inside a frame of the stand-in page and reports what of the desktop's IPC it can reach.
(function () {
  const report = {
    api: typeof window.__OVRA__,
    ipc: typeof window.__OVRA_IPC__,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc),
    native: typeof window.__OVRA_NATIVE__,
    version: typeof window.ovraDesktopVersion,
  };
  try {
    report.topApi = typeof window.top.__OVRA__;
  } catch (e) {
    report.topApi = e.name;
  }
  try {
    // What the page API itself would send: a theme report through the relay of the top frame.
    const detail = JSON.stringify({ id: 4242, cmd: "report_web_theme", args: { theme: "light" } });
    window.top.dispatchEvent(new CustomEvent("__ovra_ipc_request", { detail: detail }));
    report.topDispatch = "sent";
  } catch (e) {
    report.topDispatch = e.name;
  }
  window.parent.postMessage(report, "*");
})();
