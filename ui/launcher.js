// Page controller: the start-up handshake with the host and the release-notes card. The views,
// dialogs and the other message handlers are built on top of this.
(function () {
  "use strict";
  const bridge = window.tarnellNativeBridge ?? window.chrome?.webview;
  const i18n = window.QvI18N;
  const KEY_PREFIX = "launcher.";  // the page's own texts in the locale tables
  const NOTES_SHOWN = 8;

  // The last state from the host, or null before the first.
  let state = null;

  function send(command, data) {
    if (!bridge) return;
    try {
      bridge.postMessage(Object.assign({ command: command }, data || {}));
    } catch (_) {
      // A failed post surfaces as the bridge's own notice.
    }
  }

  function t(key, params) {
    return i18n.t(KEY_PREFIX + key, params);
  }

  function noteLines(notes, language) {
    if (!notes || typeof notes !== "object") return [];
    const own = notes[language];
    const lines = Array.isArray(own) && own.length ? own : notes.en;
    return Array.isArray(lines) ? lines.map((line) => String(line ?? "")) : [];
  }

  // Release-notes card: shown only with at least one line (in the page language, else English)
  // and a latest version; at most eight lines, as plain text.
  function renderNotes() {
    const card = document.getElementById("notes-card");
    if (!card) return;
    const version = state && typeof state.latestVersion === "string" ? state.latestVersion : "";
    const lines = noteLines(state && state.notes, i18n.getLanguage());
    if (!version || !lines.length) {
      card.hidden = true;
      return;
    }
    document.getElementById("notes-title").textContent = t("notes.title", { version: version });
    const list = document.getElementById("notes-list");
    list.replaceChildren(
      ...lines.slice(0, NOTES_SHOWN).map((line) => {
        const item = document.createElement("li");
        item.textContent = line;
        return item;
      })
    );
    card.hidden = false;
  }

  function onMessage(event) {
    const message = event && event.data;
    if (!message || typeof message !== "object") return;
    if (message.type === "state" && message.data && typeof message.data === "object") {
      state = message.data;
      renderNotes();
    }
  }

  i18n.apply(document);
  renderNotes();
  document.addEventListener("qv:languagechange", renderNotes);

  if (bridge) {
    bridge.addEventListener("message", onMessage);
    send("ready", { language: i18n.getLanguage(), bridgeApi: 1 });
  }
})();
