// Page controller: the start-up handshake with the host. The views, dialogs and message
// handlers are built on top of this.
(function () {
  "use strict";
  const bridge = window.tarnellNativeBridge ?? window.chrome?.webview;
  const i18n = window.QvI18N;

  function send(command, data) {
    if (!bridge) return;
    try {
      bridge.postMessage(Object.assign({ command: command }, data || {}));
    } catch (_) {
      // A failed post surfaces as the bridge's own notice.
    }
  }

  i18n.apply(document);

  if (bridge) send("ready", { language: i18n.getLanguage(), bridgeApi: 1 });
})();
