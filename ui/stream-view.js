// The streaming view: pairing code and QR code of the pairing link, phones waiting for approval,
// paired phones and the game window to stream, all drawn from the host's last streamState.
(function () {
  "use strict";
  const DEFAULT_SITE = "https://stream.tarnell.games/";
  const KEY_HEX = /^[0-9a-f]{64}$/;
  const QUIET_ZONE = 4;
  const MAX_DEVICES = 8; // paired-device keys the host credential holds
  const COUNTDOWN_MS = 1000;
  const REFRESH_MS = 3000;
  const ERROR_KEYS = {
    configuration: "stream.configuration",
    identity: "stream.identity",
    device_limit: "stream.limit",
    request_expired: "stream.expired",
    invitation_expired: "stream.expired",
    host_failed: "stream.hostFailed",
    account_required: "stream.accountRequired",
  };

  // "123456789" -> "123 456 789": a blank after every third character, none at the end.
  function spaced(value) {
    return String(value).replace(/(.{3})(?=.)/gu, "$1 ");
  }

  function base64Url(bytes) {
    let binary = "";
    for (const byte of bytes) binary += String.fromCharCode(byte);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function codeText(value) {
    if (typeof value === "string") return value;
    if (typeof value === "number" && Number.isFinite(value)) return String(value);
    return "";
  }

  /** The pairing link of a streamState, or "" without a code or a well-formed key. */
  function pairingLink(stream) {
    const invitation = stream.invitation;
    if (!invitation || typeof invitation !== "object") return "";
    const code = codeText(invitation.code);
    const key = invitation.key;
    if (!code || typeof key !== "string" || !KEY_HEX.test(key)) return "";
    const bytes = [];
    for (let i = 0; i < 64; i += 2) bytes.push(parseInt(key.slice(i, i + 2), 16));
    let base = typeof stream.serviceUrl === "string" && stream.serviceUrl ? stream.serviceUrl : DEFAULT_SITE;
    if (!base.endsWith("/")) base += "/";
    return base + "#" + new URLSearchParams([["code", code], ["key", base64Url(bytes)]]).toString();
  }

  window.QvStreamView = function (ctx) {
    const { page, t, $, text, list, isObject, send } = ctx;
    const local = { chosenPid: 0, drawnLink: "", countdown: 0, refresh: 0 };

    const shown = () => page.view === "stream" && !$("view-stream").hidden;

    function expired(invitation) {
      if (!isObject(invitation)) return true;
      const at = Date.parse(text(invitation.expiresAt));
      return !(at > Date.now());
    }

    const failed = (s) => s.error !== undefined && s.error !== null && s.error !== "" && s.error !== false;

    function statusKey(s, invitationValid) {
      if (failed(s)) return ERROR_KEYS[s.error] || "stream.network";
      if (s.configured !== true) return "stream.unavailable";
      if (s.busy === true) return "stream.working";
      if (invitationValid) return "stream.enterCode";
      return "stream.ready";
    }

    function chooseWindow(s, windows) {
      if (!windows.length) {
        local.chosenPid = 0;
        return null;
      }
      const active = typeof s.activePid === "number" ? s.activePid : 0;
      if (s.mediaReady === true && active) local.chosenPid = active;
      else if (!windows.some((w) => w.pid === local.chosenPid)) local.chosenPid = (windows.find((w) => w.ready === true) || windows[0]).pid;
      return windows.find((w) => w.pid === local.chosenPid) || windows[0];
    }

    function windowLabel(w) {
      const title = text(w.title).trim();
      const label = title || t("stream.windowFallback", { pid: w.pid });
      const account = text(w.account);
      return account ? label + " (" + account + ")" : label;
    }

    function renderPicker(s, windows, chosen) {
      const row = $("stream-window-row");
      const select = $("stream-window");
      row.hidden = windows.length === 0;
      select.replaceChildren(
        ...windows.map((w) => {
          const option = document.createElement("option");
          option.value = String(w.pid);
          option.textContent = windowLabel(w);
          return option;
        })
      );
      if (chosen) select.value = String(chosen.pid);
      select.disabled = s.mediaReady === true;
    }

    function renderQr(link, invitationValid) {
      const box = $("stream-qr");
      if (!invitationValid || !link) {
        box.replaceChildren();
        local.drawnLink = "";
        return;
      }
      if (link === local.drawnLink) return;
      try {
        // The markup is the encoder's own: numbers and fixed attributes, never outside text.
        box.innerHTML = window.QvQr.renderQrSvg(link, QUIET_ZONE);
        local.drawnLink = link;
      } catch (_) {
        box.replaceChildren();
        local.drawnLink = "";
      }
    }

    function deviceButton(label, command, device, busy, extraClass) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn--s" + (extraClass ? " " + extraClass : "");
      button.textContent = t(label);
      button.setAttribute("data-stream-command", command);
      button.disabled = busy;
      button.addEventListener("click", () => {
        if (button.disabled) return;
        button.disabled = true;
        send(command, { device: device.id });
      });
      return button;
    }

    function renderPending(pending, busy) {
      $("stream-pending").replaceChildren(
        ...pending.map((device) => {
          const panel = document.createElement("section");
          panel.className = "panel stream-confirm";
          const title = document.createElement("h2");
          title.className = "stream-panel__title";
          title.textContent = t("stream.confirmTitle");
          const name = document.createElement("p");
          name.className = "stream-confirm__name";
          name.textContent = text(device.name);
          const number = document.createElement("p");
          number.className = "stream-confirm__code";
          number.textContent = device.confirmation === null || device.confirmation === undefined ? "" : spaced(codeText(device.confirmation));
          number.hidden = number.textContent === "";
          const help = document.createElement("p");
          help.className = "stream-confirm__help";
          help.textContent = t("stream.confirmHelp", { device: text(device.name) });
          const actions = document.createElement("div");
          actions.className = "stream-confirm__actions";
          if (device.verified === true) {
            actions.appendChild(deviceButton("stream.approve", "streamApprove", device, busy, "btn--gold"));
          } else {
            const note = document.createElement("span");
            note.className = "stream-confirm__note tone-warn";
            note.textContent = t("stream.unverified");
            actions.appendChild(note);
          }
          actions.appendChild(deviceButton("stream.reject", "streamReject", device, busy));
          panel.append(title, name, number, help, actions);
          return panel;
        })
      );
    }

    function renderDevices(devices, busy) {
      const rows = devices.map((device) => {
        const row = document.createElement("li");
        row.className = "stream-device";
        const name = document.createElement("span");
        name.className = "stream-device__name";
        name.textContent = text(device.name);
        const state = document.createElement("span");
        state.className = "stream-device__state " + (device.verified === true ? "tone-ok" : "tone-warn");
        state.textContent = t(device.verified === true ? "stream.paired" : "stream.repair");
        row.append(name, state, deviceButton("stream.revoke", "streamRevoke", device, busy));
        return row;
      });
      $("stream-device-list").replaceChildren(...rows);
      $("stream-device-list").hidden = rows.length === 0;
      $("stream-devices-empty").hidden = rows.length !== 0;
    }

    function gameLineKey(s, needsRestart, paired) {
      if (s.mediaReady === true) return "stream.enabled";
      if (s.mediaAvailable !== true) return "stream.hostMissing";
      if (s.gameRunning !== true) return "stream.launchGame";
      if (needsRestart) return "stream.windowNeedsRestart";
      if (!paired) return "stream.pairBeforeStreaming";
      return "stream.hostReady";
    }

    // Why the host of this run ended by itself, in its own words, until streaming is allowed or
    // stopped again; a host that said nothing gets the general text.
    function renderHostError(s) {
      const line = $("stream-host-error");
      const failure = typeof s.hostError === "string" && s.mediaReady !== true ? s.hostError : null;
      line.hidden = failure === null;
      if (failure === null) line.textContent = "";
      else line.textContent = failure ? t("stream.hostStopped", { error: failure }) : t("stream.hostFailed");
    }

    function renderSession(s) {
      const pill = $("stream-session");
      const runtime = isObject(s.runtime) ? s.runtime : {};
      const session = isObject(runtime.session) ? runtime.session : null;
      const device = session ? text(session.deviceName) : "";
      pill.classList.remove("tone-ok", "tone-warn");
      if (s.mediaReady === true && device) {
        pill.textContent = t(session.status === "streaming" ? "stream.sessionStreaming" : "stream.sessionConnecting", { device: device });
        pill.classList.add("tone-ok");
        pill.hidden = false;
      } else if (s.mediaReady === true) {
        pill.textContent = t("stream.sessionIdle");
        pill.classList.add("tone-warn");
        pill.hidden = false;
      } else {
        pill.textContent = "";
        pill.hidden = true;
      }
    }

    function render() {
      const s = page.stream;
      const busy = s.busy === true;
      const invitationValid = !expired(s.invitation);
      const link = pairingLink(s);
      const windows = list(s.windows).filter((w) => isObject(w) && typeof w.pid === "number");
      const devices = list(s.devices).filter(isObject);
      const pending = list(s.pending).filter(isObject);

      $("stream-open-web").hidden = !(s.configured === true && typeof s.serviceUrl === "string" && s.serviceUrl.startsWith("https://"));

      const invitation = invitationValid ? s.invitation : null;
      const code = invitation ? spaced(codeText(invitation.code)) : "";
      const status = statusKey(s, invitationValid);
      $("stream-status").textContent = t(status, { code: code, max: MAX_DEVICES });
      $("stream-status").classList.toggle("tone-bad", failed(s));
      $("stream-pair").disabled = s.configured !== true || busy;

      $("stream-invite").hidden = !invitation;
      $("stream-code").textContent = code;
      if (invitation) {
        const left = Math.max(0, Math.ceil((Date.parse(text(invitation.expiresAt)) - Date.now()) / 1000));
        $("stream-expires").textContent = t("stream.expires", { seconds: left });
      } else {
        $("stream-expires").textContent = "";
      }
      renderQr(link, invitationValid);

      const chosen = chooseWindow(s, windows);
      renderPicker(s, windows, chosen);
      const mediaReady = s.mediaReady === true;
      const needsRestart = Boolean(chosen && chosen.ready !== true && !mediaReady);
      const paired = devices.some((d) => d.verified === true);
      $("stream-game-line").textContent = t(gameLineKey(s, needsRestart, paired));
      renderHostError(s);
      renderSession(s);

      const enable = $("stream-enable");
      enable.hidden = mediaReady;
      enable.disabled = s.configured !== true || s.gameRunning !== true || s.mediaAvailable !== true || !paired || needsRestart || windows.length === 0;
      enable.setAttribute("data-pid", String(chosen ? chosen.pid : 0));
      $("stream-disable").hidden = !mediaReady;

      renderPending(pending, busy);
      renderDevices(devices, busy);
      syncTimers();
    }

    // The 1 s countdown and the 3 s refresh run only while the view is shown.
    function syncTimers() {
      if (shown()) {
        if (!local.countdown) {
          local.countdown = setInterval(() => {
            if (isObject(page.stream.invitation)) render();
          }, COUNTDOWN_MS);
        }
        if (!local.refresh) {
          local.refresh = setInterval(() => {
            if (shown() && page.stream.configured === true && page.stream.busy !== true) send("streamRefresh");
          }, REFRESH_MS);
        }
      } else {
        clearInterval(local.countdown);
        clearInterval(local.refresh);
        local.countdown = 0;
        local.refresh = 0;
      }
    }

    function copyLink() {
      const link = pairingLink(page.stream);
      if (!link || !navigator.clipboard || typeof navigator.clipboard.writeText !== "function") return;
      navigator.clipboard.writeText(link).then(
        () => ctx.toast(t("stream.linkCopied"), "ok"),
        () => {
          // A refused clipboard shows nothing.
        }
      );
    }

    $("stream-copy-link").addEventListener("click", copyLink);
    $("stream-window").addEventListener("change", (event) => {
      local.chosenPid = Number(event.target.value) || 0;
      render();
    });
    document.addEventListener("qv:languagechange", render);

    // Showing the view draws it at once (the countdown stood still while it was hidden).
    const viewChanged = () => (shown() ? render() : syncTimers());

    return { render: render, viewChanged: viewChanged };
  };
})();
