// The stand-in of the hosted web app: what it needs from the desktop globals, and a way for the
// test to put a frame of any origin into the page and hear what that frame could reach.
window.standin = {
  bridges: function () {
    return {
      version: window.ovraDesktopVersion,
      api: typeof window.__OVRA__,
      native: typeof window.__OVRA_NATIVE__,
    };
  },
  frame: function (src) {
    return new Promise(function (resolve) {
      const frame = document.createElement("iframe");
      const onMessage = function (e) {
        if (e.source !== frame.contentWindow) return;
        window.removeEventListener("message", onMessage);
        resolve(e.data);
      };
      window.addEventListener("message", onMessage);
      frame.src = src;
      document.body.appendChild(frame);
    });
  },
};
