// Page controller: the page's copy of the launcher state, the handshake with the host, host
// messages, commands, clicks and keys, views, notice toasts, script-error reports and the play bar.
(function () {
  "use strict";
  const bridge = window.tarnellNativeBridge ?? window.chrome?.webview;
  const i18n = window.QvI18N;
  const KEY_PREFIX = "launcher.";  // the page's own texts in the locale tables
  const NOTES_SHOWN = 8;
  const TOASTS_KEPT = 3;
  const TOAST_MS = 8000;
  const SCRIPT_ERRORS_REPORTED = 8;
  const MESSAGE_CHARS = 1000;
  const STACK_CHARS = 4000;
  const REPORT_ID = /^[0-9a-f]{32}$/;
  const VIEWS = ["home", "news", "settings", "stream"];
  const PHASES = ["check", "quickCheck", "prepare", "copy", "resume", "download", "apply", "runtime"];
  const PAUSABLE = ["download", "copy", "resume"];
  const DOT = " · ";

  const stateDefaults = () => ({ settings: {}, gameLanguages: [], links: {} });

  const page = {
    state: stateDefaults(),
    account: null,
    loginCode: null,
    progress: null,
    setup: null,
    content: null,
    feedUnavailable: false,
    serverStatus: null, // none received yet
    stream: { configured: false, pending: [], devices: [] },
    launcherUpdate: {},
    view: "home",
    diagnostics: 0,
    hostStateReceived: false,
    startupNoticeGivenUp: false,
  };

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const text = (value) => (typeof value === "string" ? value : "");
  const list = (value) => (Array.isArray(value) ? value : []);
  const finite = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

  // ---------- shared helpers ----------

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

  function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
  }

  // The text of a key as markup: the text is escaped, and each parameter goes in as the markup given.
  function tm(key, markup) {
    const names = Object.keys(markup || {});
    const marks = {};
    names.forEach((name, i) => (marks[name] = "\u0001" + i + "\u0002"));
    return escapeHtml(t(key, marks)).replace(/\u0001(\d+)\u0002/g, (_, i) => markup[names[Number(i)]]);
  }

  function number(value, fractionDigits) {
    try {
      return new Intl.NumberFormat(i18n.getLanguage(), { maximumFractionDigits: fractionDigits }).format(value);
    } catch (_) {
      return String(Math.round(value));
    }
  }

  const UNITS = [
    ["size.gb", 1024 * 1024 * 1024],
    ["size.mb", 1024 * 1024],
    ["size.kb", 1024],
    ["size.b", 1],
  ];

  function size(bytes) {
    if (typeof bytes !== "number" || !(bytes >= 0)) return "";
    const [key, unit] = UNITS.find(([, u]) => u <= bytes) || UNITS[UNITS.length - 1];
    const value = bytes / unit;
    return t(key, { n: number(value, value >= 100 || unit === 1 ? 0 : 1) });
  }

  function duration(seconds) {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
    if (seconds < 60) return t("time.s", { n: Math.max(1, Math.round(seconds)) });
    if (seconds < 3600) return t("time.m", { n: Math.round(seconds / 60) });
    return t("time.h", { h: Math.floor(seconds / 3600), m: Math.round((seconds % 3600) / 60) });
  }

  function when(seconds) {
    if (!seconds || typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
    try {
      return new Intl.DateTimeFormat(i18n.getLanguage(), { dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000));
    } catch (_) {
      return "";
    }
  }

  function icon(name) {
    return "#i-" + name;
  }

  function iconMarkup(name, extraClass) {
    return '<svg class="ic' + (extraClass ? " " + extraClass : "") + '" aria-hidden="true" focusable="false"><use href="' + icon(name) + '"/></svg>';
  }

  function openDialogs() {
    return Array.from(document.querySelectorAll("dialog[open]"));
  }

  // Script errors are reported from here on, the making of the download details included.
  window.addEventListener("error", (event) => {
    if (event.error !== undefined && event.error !== null) reportScriptError(event.error);
  });
  window.addEventListener("unhandledrejection", (event) => reportScriptError(event.reason));

  // ---------- download details ----------

  const details = window.QvDownloadDetails
    ? window.QvDownloadDetails({ t: t, size: size, duration: duration, send: send, current: () => ({ state: page.state, progress: page.progress }) })
    : { progress() {}, stateChanged() {}, notice() {}, render() {} };

  // ---------- views of their own files ----------

  const ctx = {
    page: page, t: t, $: $, text: text, list: list, isObject: isObject, send: send, DOT: DOT,
    size: size, number: number, duration: duration, iconMarkup: iconMarkup,
    language: () => i18n.getLanguage(),
    openDialogs: openDialogs, openModal: openModal, closeDialog: closeDialog, toast: (n, l) => toast(n, l),
    showView: (name) => showView(name), closePopover: () => closeAccountPopover(),
    popoverShown: () => !$("account-pop").hidden,
    serverChanged: () => accounts.renderCharacter(),
    gameAccountChanged: () => accounts.renderCharacter(),
    reportButtonsChanged: () => renderReportButtons(),
    serverCount: () => site.serverCount(),
    selectedServer: () => site.selectedServer(),
    formBusy: () => accounts.formBusy(),
  };
  const site = window.QvSiteContent(ctx);
  const accounts = window.QvAccounts(ctx);
  const settingsView = window.QvSettingsView(ctx);
  const dialogs = window.QvSetupDialogs(ctx);
  const streamView = window.QvStreamView(ctx);

  // ---------- play bar ----------

  function selectedAccountRunning(s) {
    if (s.personalRouting === true) {
      const login = text(s.settings.gameAccount);
      return login !== "" && list(s.runningAccounts).includes(login);
    }
    return s.running === true;
  }

  function progressView(record) {
    const p = isObject(record) ? record : {};
    const phase = PHASES.includes(p.phase) ? p.phase : "check";
    const checking = phase === "check" || phase === "quickCheck";
    const waiting = phase === "download" && p.waitingForNetwork === true;
    const percent = Math.round(Math.min(100, Math.max(0, finite(p.percent))));
    const parts = [escapeHtml(t(waiting ? "progress.waiting" : "phase." + phase))];
    const filesTotal = finite(p.filesTotal);
    if ((checking || phase === "prepare") && filesTotal > 0) {
      parts.push(escapeHtml(t("downloads.files", { done: number(finite(p.filesDone), 0), total: number(filesTotal, 0) })));
    }
    const total = finite(p.total);
    if (total > 0 && !checking && phase !== "prepare" && phase !== "apply") {
      parts.push(tm("progress.of", { done: "<b>" + escapeHtml(size(Math.max(0, finite(p.done)))) + "</b>", total: escapeHtml(size(total)) }));
    }
    if (phase === "download" && !waiting && finite(p.speed) > 0) parts.push(escapeHtml(t("progress.speed", { speed: size(finite(p.speed)) })));
    if (phase === "download" && !waiting && finite(p.eta) > 0) parts.push(escapeHtml(t("progress.eta", { time: duration(finite(p.eta)) })));
    const fileTotal = finite(p.fileTotal);
    return {
      phase: phase,
      waiting: waiting,
      bar: percent,
      meta: parts.join(DOT),
      file: { name: text(p.file) || "—", percent: fileTotal > 0 ? Math.min(100, Math.floor((finite(p.fileDone) * 100) / fileTotal)) : 0 },
      pausable: PAUSABLE.includes(phase),
    };
  }

  function toned(tone, markup) {
    return '<span class="tone-' + tone + '">' + markup + "</span>";
  }

  // The first rule that matches decides the status line and the big button.
  function clientView(s, record) {
    const e = (key, params) => escapeHtml(t(key, params));
    const runningCount = list(s.runningAccounts).length;
    const sized = (bytes) => (typeof bytes === "number" && bytes > 0 ? size(bytes) : null);
    const view = { status: "", play: { icon: null, label: "", small: null }, disabled: false, running: false, busy: false, pausable: false, discard: false };
    const play = (iconName, label, small) => (view.play = { icon: iconName, label: t(label), small: small || null });
    if (selectedAccountRunning(s)) {
      view.status = toned("ok", e("client.running")) + DOT + (runningCount > 1 ? e("client.windowsRunning", { count: runningCount }) : e("client.runningHint"));
      play(null, "play.running");
      view.disabled = true;
      view.running = true;
    } else if (s.busy === true) {
      const progress = progressView(record);
      Object.assign(view, { status: null, busy: true, disabled: true, bar: progress.bar, file: progress.file, meta: progress.meta, pausable: progress.pausable });
      view.play = { icon: null, label: progress.bar + "%", small: t(progress.waiting ? "progress.waitingShort" : "phase." + progress.phase + "Short") };
    } else if (s.clientAccess === "login" || s.clientAccess === "denied") {
      view.status = e(s.clientAccess === "login" ? "error.launchLoginRequired" : "client.inviteRequired");
      play(null, "play.unavailable");
      view.disabled = true;
    } else if (!s.gameFolder && s.updateConfigured === false) {
      view.status = e("client.noRelease");
      play(null, "play.unavailable");
      view.disabled = true;
    } else if (!s.gameFolder) {
      const clientSize = sized(s.clientSize);
      view.status = e("client.noFolder") + (clientSize ? DOT + e("client.size", { size: clientSize }) : "");
      play("download", "play.install", clientSize);
    } else if (s.updateConfigured === false && s.installedClient === true && s.gameFound === true) {
      view.status = e(s.verified === true ? "client.ready" : "client.installed");
      play("play", "play.play");
    } else if (s.updateConfigured === false && s.gameFound === true) {
      view.status = e("client.noRelease");
      play("play", "play.play");
    } else if (s.updateConfigured === false) {
      view.status = e("client.noRelease");
      play(null, "play.unavailable");
      view.disabled = true;
    } else if (s.paused === true) {
      view.status = toned("warn", e("client.paused"));
      play("play", "play.resume", sized(s.downloadSize));
      view.disabled = s.running === true;
      view.discard = true;
    } else if (s.verified === true) {
      let tail = "";
      if (s.running === true) tail = DOT + e("client.windowsRunning", { count: Math.max(1, runningCount) });
      else if (s.verifiedAt) tail = DOT + e("client.readyAt", { time: when(s.verifiedAt) });
      view.status = toned("ok", e("client.ready") + tail);
      play("play", "play.play");
    } else if (s.running === true) {
      view.status = toned("warn", e("client.updateAvailable", { version: text(s.latestVersion) }) + DOT + e("error.gameRunning"));
      play("download", "play.update");
      view.disabled = true;
    } else if (!s.clientVersion && !s.existingClient && s.latestVersion) {
      view.status = e("client.notInstalled", { version: text(s.latestVersion) });
      play("download", "play.install", sized(s.downloadSize));
    } else if ((s.latestVersion && s.clientVersion && s.latestVersion !== s.clientVersion) || finite(s.downloadSize) > 0) {
      view.status = toned("warn", e("client.updateAvailable", { version: text(s.latestVersion) }));
      play("download", "play.update", sized(s.downloadSize));
    } else {
      view.status = e("client.verify");
      play("refresh", "play.check");
    }
    return view;
  }

  // The launcher-update strip, from the last launcherUpdate status.
  function updateView(u, s) {
    const shown = text(u.version) || text(u.optionalVersion);
    const blocks = Boolean(u.blocking || u.version || u.applying);
    const show = Boolean(shown || u.applying || u.downloading || (u.failed && !u.checking));
    const mayApply = s.busy !== true && s.running !== true;
    const downloading = Boolean(u.downloading || (shown && !u.ready && !u.manual && !u.failed && !u.applying));
    const spinning = Boolean(u.checking || downloading || u.applying);
    const completed = Boolean(u.ready && !spinning && !u.failed && !u.manual);
    let title = "";
    if (u.applying) title = "maintenance.applying";
    else if (u.failed) title = "maintenance.failed";
    else if (downloading) title = "maintenance.downloading";
    else if (u.checking) title = shown ? "maintenance.downloading" : "maintenance.checking";
    else if (shown) title = "maintenance.application";
    else if (blocks) title = "maintenance.checking";
    const total = finite(u.total);
    const done = Math.max(0, finite(u.done));
    const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 0;
    // Every text of the strip may name the version; the download title also names the percent.
    const params = { version: shown, percent: percent };
    const view = { show: show, blocks: blocks, spinning: spinning, title: title ? t(title, params) : "", hint: "", bar: null };
    if (downloading && total > 0) {
      view.hint = t("progress.of", { done: size(done), total: size(total) }) + DOT + percent + "%";
      view.bar = { width: done > 0 ? Math.max(2, percent) : 0 };
    } else if (downloading || u.applying) {
      view.hint = t(u.applying ? "maintenance.applyingHint" : blocks ? "maintenance.required" : "maintenance.optional", params);
      view.bar = { indeterminate: true };
    } else {
      if (completed) view.bar = { width: 100 };
      let hint = mayApply ? "maintenance.ready" : "maintenance.busy";
      if (u.manual) hint = blocks ? "maintenance.manualHint" : "maintenance.manualOptionalHint";
      else if (blocks && mayApply) hint = shown ? "maintenance.required" : "error.launcherCheckRequired";
      else if (u.failed && !blocks) hint = "maintenance.optionalFailed";
      view.hint = t(hint, params);
    }
    let button = "maintenance.refresh";
    if (u.manual) button = "maintenance.manual";
    else if (u.failed) button = "maintenance.retry";
    else if (shown) button = "maintenance.restart";
    else if (u.checking || blocks) button = "maintenance.retry";
    view.button = t(button, params);
    view.buttonDisabled = !mayApply || Boolean(u.applying || u.checking) || downloading;
    return view;
  }

  function setBar(bar, fill, percent) {
    fill.style.width = percent + "%";
    bar.setAttribute("aria-valuenow", String(percent));
  }

  function renderPlaybar() {
    const s = page.state;
    const view = clientView(s, page.progress);
    const update = updateView(page.launcherUpdate, s);
    $("client-ver").textContent = s.clientVersion ? t("client.version", { version: text(s.clientVersion) }) : "";
    const status = $("client-state");
    status.hidden = view.busy;
    status.innerHTML = view.busy ? "" : view.status;
    const block = $("progress2");
    block.hidden = !view.busy;
    $("bar").classList.toggle("is-active", view.busy);
    if (view.busy) {
      setBar($("bar"), $("bar-fill"), view.bar);
      $("total-pct").textContent = t("progress.total", { percent: view.bar });
      $("client-meta").innerHTML = view.meta;
      const name = $("file-name");
      name.textContent = view.file.name;
      $("file-pct").textContent = view.file.percent + "%";
      setBar($("file-bar"), $("file-fill"), view.file.percent);
    }
    const folder = Boolean(s.gameFolder);
    const busy = s.busy === true;
    $("tool-folder").hidden = !folder || busy;
    const verify = $("tool-verify");
    verify.hidden = !folder || busy || s.paused === true || (s.updateConfigured === false && s.installedClient !== true);
    verify.disabled = s.running === true || s.clientAccess === "login" || s.clientAccess === "denied";
    $("tool-pause").hidden = !view.pausable;
    $("tool-cancel").hidden = !(busy || view.discard);

    const button = $("play");
    button.disabled = view.disabled || update.blocks;
    button.classList.toggle("play--running", view.running);
    button.innerHTML =
      (view.play.icon ? iconMarkup(view.play.icon) : "") +
      '<span class="play__text"><span class="play__label" id="play-label">' + escapeHtml(view.play.label) + "</span>" +
      (view.play.small ? '<small class="play__small">' + escapeHtml(view.play.small) + "</small>" : "") + "</span>";

    renderNotes();
    details.render();
    renderUpdateStrip(update);
  }

  function renderUpdateStrip(view) {
    const strip = $("launcher-update");
    strip.hidden = !view.show;
    $("playbar").classList.toggle("playbar--maintenance", view.show);
    strip.classList.toggle("is-spinning", view.spinning);
    $("launcher-update-title").textContent = view.title;
    $("launcher-update-hint").textContent = view.hint;
    const bar = $("launcher-update-bar");
    const fill = $("launcher-update-fill");
    bar.hidden = !view.bar;
    bar.classList.toggle("is-indeterminate", Boolean(view.bar && view.bar.indeterminate));
    fill.style.width = view.bar && !view.bar.indeterminate ? view.bar.width + "%" : "";
    const apply = $("launcher-update-apply");
    apply.hidden = !view.show;
    apply.textContent = view.button;
    apply.disabled = view.buttonDisabled;
  }

  function onPlay() {
    const s = page.state;
    if (updateView(page.launcherUpdate, s).blocks || s.busy === true || selectedAccountRunning(s)) return;
    if (!s.gameFolder) {
      openSetup();
      return;
    }
    const canStart = s.verified === true || (s.updateConfigured === false && s.gameFound === true);
    if (!canStart && s.running === true) return;
    send(canStart ? "play" : "update");
  }

  function noteLines(notes, language) {
    if (!isObject(notes)) return [];
    const own = notes[language];
    const lines = Array.isArray(own) && own.length ? own : notes.en;
    return Array.isArray(lines) ? lines.map((line) => String(line ?? "")) : [];
  }

  // Release-notes card: shown only with at least one line (in the page language, else English)
  // and a latest version; at most eight lines, as plain text.
  function renderNotes() {
    const card = $("notes-card");
    if (!card) return;
    const version = text(page.state.latestVersion);
    const lines = noteLines(page.state.notes, i18n.getLanguage());
    if (!version || !lines.length) {
      card.hidden = true;
      return;
    }
    $("notes-title").textContent = t("notes.title", { version: version });
    $("notes-list").replaceChildren(
      ...lines.slice(0, NOTES_SHOWN).map((line) => {
        const item = document.createElement("li");
        item.textContent = line;
        return item;
      })
    );
    card.hidden = false;
  }

  // ---------- views, window, dialogs ----------

  function showView(name) {
    if (!VIEWS.includes(name)) return;
    page.view = name;
    for (const view of VIEWS) {
      const section = $("view-" + view);
      if (section) section.hidden = view !== name;
    }
    document.querySelectorAll(".rail__nav [data-view]").forEach((item) => {
      const current = item.getAttribute("data-view") === name;
      item.classList.toggle("is-active", current);
      if (current) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    });
    const main = $("main");
    if (main) main.scrollTop = 0;
    streamView.viewChanged();
  }

  function renderMaximize() {
    const button = $("window-maximize");
    const maximized = page.state.windowMaximized === true;
    const key = KEY_PREFIX + (maximized ? "window.restore" : "window.maximize");
    button.setAttribute("data-i18n-aria-label", key);
    button.setAttribute("data-i18n-title", key);
    i18n.apply(button);
    button.querySelector("use").setAttribute("href", icon(maximized ? "restore" : "max"));
  }

  // ---------- openers' tooltips ----------

  // A popover or dialog that a press opened takes its opener's tooltip away while it is open:
  // the window's toolkit would show that tooltip over it as soon as the pointer moves on the
  // opener. The text comes back when the surface closes (or when a render writes it anew).
  const quieted = new Set();
  let pressed = null;
  document.addEventListener("pointerdown", (event) => {
    pressed = event.target instanceof Element ? event.target.closest("[title]") : null;
  }, true);

  function quietOpener() {
    const opener = pressed;
    pressed = null;
    if (!opener || !opener.hasAttribute("title")) return;
    opener.setAttribute("data-quiet-title", opener.getAttribute("title"));
    opener.removeAttribute("title");
    quieted.add(opener);
  }

  function restoreOpeners() {
    for (const opener of quieted) {
      if (!opener.hasAttribute("title") && opener.hasAttribute("data-quiet-title")) opener.setAttribute("title", opener.getAttribute("data-quiet-title"));
      opener.removeAttribute("data-quiet-title");
    }
    quieted.clear();
  }

  function openModal(id) {
    const dialog = $(id);
    if (!dialog || dialog.open || openDialogs().length) return false;
    quietOpener();
    dialog.showModal();
    return true;
  }

  function closeDialog(id) {
    const dialog = $(id);
    if (dialog && dialog.open) dialog.close();
  }

  function openSetup() {
    dialogs.openSetup();
  }

  function openAccountPopover() {
    const pop = $("account-pop");
    if (page.state.masterAccountEnabled === false) return;
    if (window.QvLanguageMenu) window.QvLanguageMenu.close(false);
    quietOpener();
    pop.hidden = false;
    $("account-chip").setAttribute("aria-expanded", "true");
  }

  function closeAccountPopover() {
    const pop = $("account-pop");
    if (!pop || pop.hidden) return;
    pop.hidden = true;
    $("account-chip").setAttribute("aria-expanded", "false");
    restoreOpeners();
    site.tryNotice();
  }

  // ---------- notice toasts ----------

  // The stack sits in the open dialog that holds the focus, else the last open dialog, else the
  // body, so that a modal dialog's backdrop never covers it.
  function placeToasts() {
    const stack = $("toasts");
    const open = openDialogs();
    const focused = open.find((dialog) => dialog.contains(document.activeElement));
    const home = focused || open[open.length - 1] || document.body;
    if (stack.parentNode !== home) home.appendChild(stack);
  }

  function autoReports() {
    return page.state.settings.autoErrorReports === true;
  }

  function removeToast(toast) {
    if (toast.parentNode) toast.remove();
  }

  function toast(notice, level) {
    const n = isObject(notice) ? notice : {};
    const params = isObject(n.params) ? n.params : {};
    const shown = typeof notice === "string" ? notice : (n.key && t(n.key, params)) || text(n.message);
    if (!shown) return;
    if (n.key === "error.gameAccountRequired" || n.key === "error.launchLoginRequired") accounts.highlight();
    if (n.key === "notice.sessionExpired") openAccountPopover();
    const tone = level || text(n.level) || "info";
    const item = document.createElement("div");
    item.className = "toast toast--" + tone;
    item.setAttribute("role", tone === "bad" ? "alert" : "status");
    item.innerHTML = iconMarkup(tone === "bad" ? "alert" : tone === "ok" ? "check" : "info", "ic--s toast__icon");
    const body = document.createElement("div");
    body.className = "toast__body";
    const line = document.createElement("p");
    line.className = "toast__text";
    line.textContent = shown;
    body.appendChild(line);
    item.appendChild(body);
    const reportId = text(n.reportId);
    const withReport = REPORT_ID.test(reportId) && !autoReports();
    if (withReport) {
      const actions = document.createElement("div");
      actions.className = "toast__actions";
      const sendButton = document.createElement("button");
      sendButton.type = "button";
      sendButton.className = "btn btn--s toast__send";
      sendButton.setAttribute("data-report-id", reportId);
      sendButton.textContent = t("reports.send");
      sendButton.addEventListener("click", () => {
        sendButton.disabled = true;
        sendButton.textContent = t("reports.sending");
        send("sendDiagnostic", { id: reportId });
      });
      const closeButton = document.createElement("button");
      closeButton.type = "button";
      closeButton.className = "btn btn--s toast__close";
      closeButton.textContent = t("reports.close");
      closeButton.addEventListener("click", () => removeToast(item));
      actions.append(sendButton, closeButton);
      body.appendChild(actions);
    }
    placeToasts();
    const stack = $("toasts");
    stack.appendChild(item);
    while (stack.children.length > TOASTS_KEPT) stack.firstElementChild.remove();
    if (!withReport) setTimeout(() => removeToast(item), TOAST_MS);
  }

  function onDiagnosticSent(data) {
    const id = text(data.id);
    if (!id) return;
    const sent = data.sent === true;
    document.querySelectorAll(".toast__send").forEach((button) => {
      if (button.getAttribute("data-report-id") !== id) return;
      button.disabled = sent;
      button.textContent = t(sent ? "reports.sent" : "reports.retry");
      button.title = t(sent ? "reports.sent" : "reports.failed");
      const item = button.closest(".toast");
      if (sent && item) setTimeout(() => removeToast(item), TOAST_MS);
    });
  }

  function renderReportButtons() {
    const hide = autoReports();
    document.querySelectorAll(".toast__send").forEach((button) => (button.hidden = hide));
  }

  // ---------- script errors ----------

  function reportScriptError(error) {
    if (page.diagnostics >= SCRIPT_ERRORS_REPORTED) return;
    page.diagnostics += 1;
    try {
      let message = "";
      if (error && typeof error.message === "string" && error.message) message = error.message;
      else if (error !== undefined && error !== null) message = String(error);
      if (!message) message = "JavaScriptError";
      const stack = error && typeof error.stack === "string" ? error.stack : "";
      send("diagnostic", { message: message.slice(0, MESSAGE_CHARS), stack: stack.slice(0, STACK_CHARS) });
    } catch (_) {
      // A report that cannot be made is dropped.
    }
  }


  // ---------- state ----------

  function stateSteps(previous) {
    const s = page.state;
    if (s.busy === true && previous.busy !== true) page.progress = null;
    else if (s.gameFolder !== previous.gameFolder || s.mode !== previous.mode) page.progress = null;
    details.stateChanged(s, previous);
    if (s.startupNoticeAllowed === false) page.startupNoticeGivenUp = true;
    const language = i18n.normalize(text(s.language));
    if (language && language !== i18n.getLanguage() && i18n.isReady(language)) {
      i18n.setLanguage(language, { fromState: true });
    }
    const links = isObject(s.links) ? s.links : {};
    document.querySelectorAll(".rail [data-open]").forEach((link) => {
      const name = link.getAttribute("data-open");
      if (Object.prototype.hasOwnProperty.call(links, name)) link.hidden = links[name] === false;
    });
    const streamItem = document.querySelector(".rail__item--stream");
    if (streamItem) streamItem.hidden = s.streamSupported === false;
    renderPlaybar();
    renderReportButtons();
    renderMaximize();
    accounts.render();
    settingsView.render();
    dialogs.onState();
    site.tryNotice();
  }

  function onState(data) {
    const previous = page.state;
    const next = Object.assign(stateDefaults(), isObject(data) ? data : {});
    if (!isObject(next.settings)) next.settings = {};
    if (!Array.isArray(next.gameLanguages)) next.gameLanguages = [];
    if (!isObject(next.links)) next.links = {};
    if (!page.hostStateReceived) {
      page.hostStateReceived = true;
      const shortcut = $("setup-shortcut");
      if (shortcut) shortcut.checked = next.desktopShortcutDefault !== false;
    }
    page.state = next;
    stateSteps(previous);
  }

  function renderAll() {
    i18n.apply(document);
    showView(page.view);
    site.render();
    stateSteps(page.state);
    streamView.render();
  }

  // ---------- host messages ----------

  const handlers = {
    state: onState,
    progress(data) {
      page.progress = isObject(data) ? data : null;
      if (page.progress) details.progress(page.progress);
      renderPlaybar();
    },
    launcherUpdate(data) {
      page.launcherUpdate = isObject(data) ? data : {};
      renderPlaybar();
    },
    notice(data) {
      const notice = isObject(data) ? data : {};
      details.notice(notice);
      details.render();
      toast(notice);
      dialogs.switchEnded(false);
    },
    diagnosticSent(data) {
      onDiagnosticSent(isObject(data) ? data : {});
    },
    windowState(data) {
      page.state.windowMaximized = isObject(data) && data.maximized === true;
      renderMaximize();
    },
    account(data) {
      const account = isObject(data) && text(data.email) ? data : null;
      page.account = account;
      if (account) page.loginCode = null;
      accounts.render();
      if (account) closeAccountPopover();
    },
    loginPending(data) {
      page.loginCode = isObject(data) ? text(data.code) || null : null;
      accounts.render();
      openAccountPopover();
    },
    loginFinished() {
      page.loginCode = null;
      accounts.render();
    },
    gameAccountCreated(data) {
      accounts.created(data);
    },
    gameAccountCreateError(data) {
      accounts.createFailed(data);
    },
    gameAccountsRefreshFinished() {
      accounts.refreshFinished();
    },
    modeUnchanged() {
      dialogs.switchEnded(true);
      closeDialog("mode-dialog");
    },
    content(data) {
      page.content = isObject(data) ? data : null;
      page.feedUnavailable = false;
      site.onContent();
    },
    contentUnavailable() {
      page.feedUnavailable = true;
      page.startupNoticeGivenUp = true;
      site.onUnavailable();
    },
    serverStatus(data) {
      page.serverStatus = isObject(data) ? data : { state: "unknown" };
      site.renderServer();
    },
    setupInfo(data) {
      page.setup = isObject(data) ? data : null;
      dialogs.renderSetup();
    },
    streamState(data) {
      page.stream = Object.assign({ configured: false, pending: [], devices: [] }, isObject(data) ? data : {});
      streamView.render();
    },
  };

  function onMessage(event) {
    const message = event && event.data;
    if (!isObject(message) || typeof message.type !== "string") return;
    if (!Object.prototype.hasOwnProperty.call(handlers, message.type)) return;
    handlers[message.type](message.data);
  }

  // ---------- clicks and keys ----------

  function onClick(event) {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const viewLink = target.closest("[data-view]");
    if (viewLink) {
      event.preventDefault();
      showView(viewLink.getAttribute("data-view"));
      return;
    }
    const openLink = target.closest("[data-open]");
    if (openLink) {
      event.preventDefault();
      closeAccountPopover();
      send("open", { target: openLink.getAttribute("data-open") });
      return;
    }
    const commandElement = target.closest("[data-command]");
    if (commandElement && !commandElement.disabled && commandElement.getAttribute("aria-disabled") !== "true") {
      event.preventDefault();
      const command = commandElement.getAttribute("data-command");
      const pop = $("account-pop");
      if (pop && pop.contains(commandElement) && command !== "login") closeAccountPopover();
      if (command === "streamEnable") send(command, { pid: Number(commandElement.getAttribute("data-pid")) || 0 });
      else send(command);
      return;
    }
    if (commandElement) {
      event.preventDefault();
      return;
    }
    const windowButton = target.closest("[data-window]");
    if (windowButton) {
      send("window", { action: windowButton.getAttribute("data-window") });
      return;
    }
    const closer = target.closest("[data-close]");
    if (closer) {
      const id = closer.getAttribute("data-close");
      if (id === "game-account-dialog" && accounts.formBusy()) return;
      closeDialog(id);
    }
  }

  function onTitlebarPress(event) {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || target.closest("button, a, .lang")) return;
    event.preventDefault();
    send("window", { action: event.detail === 2 ? "maximize" : "drag" });
  }

  function onKey(event) {
    if (event.key === "Escape") closeAccountPopover();
    if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return;
    if (event.code !== "KeyR" && event.code !== "KeyE") return;
    event.preventDefault();
    if (event.repeat || event.isComposing) return;
    if (event.code === "KeyR") send("reload");
    else dialogs.openMode();
  }

  // ---------- start-up ----------

  document.addEventListener("click", onClick);
  document.addEventListener("keydown", onKey);
  const titlebar = document.querySelector(".titlebar");
  if (titlebar) titlebar.addEventListener("mousedown", onTitlebarPress);
  $("play").addEventListener("click", onPlay);
  document.querySelectorAll("dialog").forEach((dialog) => {
    new MutationObserver(placeToasts).observe(dialog, { attributes: true, attributeFilter: ["open"] });
    dialog.addEventListener("close", () => {
      restoreOpeners();
      site.tryNotice();
    });
  });
  // The chip toggles the popover; a press anywhere else closes it.
  $("account-chip").addEventListener("click", (event) => {
    event.stopPropagation();
    if ($("account-pop").hidden) openAccountPopover();
    else closeAccountPopover();
  });
  document.addEventListener("click", (event) => {
    const pop = $("account-pop");
    if (!pop.hidden && event.target instanceof Node && !pop.contains(event.target)) closeAccountPopover();
  });
  document.addEventListener("qv:languagechange", (event) => {
    const detail = (event && event.detail) || {};
    page.state.language = i18n.getLanguage();
    // A switch that follows a state message is rendered by that message's own steps.
    if (detail.fromState) return;
    renderAll();
    send("language", { language: i18n.getLanguage() });
  });

  renderAll();

  if (bridge) {
    bridge.addEventListener("message", onMessage);
    send("ready", { language: i18n.getLanguage(), bridgeApi: 1 });
  }
})();
