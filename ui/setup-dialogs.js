// The two dialogs of the launcher's structural choices: the first-run dialog (game folder, disk
// room, installation) and the mode dialog (main or test server, the host restarts the launcher).
(function () {
  "use strict";
  const MODES = ["live", "pts"];

  window.QvSetupDialogs = function (ctx) {
    const { page, t, $, text, isObject, send } = ctx;
    const local = { chosen: "live", switching: false };

    // ---------- first-run dialog ----------

    const bytes = (value) => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null);

    function setupView() {
      const f = isObject(page.setup) ? page.setup : {};
      const s = page.state;
      const existing = f.existingClient === true;
      const need = existing ? 0 : bytes(f.clientSize) ?? bytes(s.clientSize) ?? 0;
      const free = bytes(f.freeBytes);
      const total = bytes(f.totalBytes);
      const known = free !== null && total !== null && total > 0;
      const low = known && need > 0 && need > free;
      const download = bytes(f.downloadSize);
      const drive = text(f.drive);
      let left;
      if (existing) left = t("setup.existing");
      else if (need > 0) left = t("setup.need", { size: ctx.size(need) }) + (download !== null ? ctx.DOT + t("setup.download", { size: ctx.size(download) }) : "");
      else left = t("setup.needUnknown");
      let button;
      if (s.updateConfigured === true) {
        const shown = download || need;
        button = existing ? t("setup.check") : shown ? t("setup.installSize", { size: ctx.size(shown) }) : t("setup.install");
      } else {
        button = t("setup.choose");
      }
      return {
        folder: text(f.folder) || text(s.gameFolder),
        tooltip: text(f.folder),
        disk: known || need > 0,
        known: known,
        low: low,
        used: known ? Math.min(100, (1 - free / total) * 100) : 0,
        needed: known ? Math.min(100, (need / total) * 100) : 0,
        left: left,
        right: known ? (low ? t("setup.low", { drive: drive }) : t("setup.free", { free: ctx.size(free), drive: drive })) : "",
        button: button,
        disabled: !text(f.folder) || low,
      };
    }

    function renderSetup() {
      const dialog = $("setup");
      if (!dialog.open) return;
      const v = setupView();
      const field = $("setup-folder");
      field.value = v.folder;
      field.title = v.tooltip;
      // A path wider than the field shows its end, the folder's own name.
      field.scrollLeft = field.scrollWidth;
      $("setup-disk").hidden = !v.disk;
      $("setup-bar").hidden = !v.known;
      $("setup-used").style.width = v.used + "%";
      const needed = $("setup-needed");
      needed.style.width = v.needed + "%";
      needed.classList.toggle("is-low", v.low);
      $("setup-left").textContent = v.left;
      $("setup-right").textContent = v.right;
      $("setup-right").classList.toggle("tone-bad", v.low);
      const install = $("setup-install");
      install.textContent = v.button;
      install.disabled = v.disabled;
      $("setup-auto-update").checked = page.state.settings.autoUpdate !== false;
    }

    function openSetup() {
      send("setupInfo");
      const dialog = $("setup");
      if (!dialog.open) ctx.openModal("setup");
      renderSetup();
    }

    function install() {
      const f = isObject(page.setup) ? page.setup : {};
      if (!text(f.folder) || $("setup-install").disabled) return;
      send("setupInstall", { folder: text(f.folder), shortcut: $("setup-shortcut").checked, autoUpdate: $("setup-auto-update").checked });
      ctx.closeDialog("setup");
    }

    // ---------- mode dialog ----------

    const currentMode = () => (page.state.mode === "pts" ? "pts" : "live");

    function modeBusy() {
      const s = page.state;
      return s.busy === true || s.running === true || ctx.formBusy() || Boolean(page.loginCode);
    }

    function renderMode() {
      const s = page.state;
      $("mode-badge").hidden = currentMode() !== "pts";
      const modes = isObject(s.modes) ? s.modes : {};
      const busy = modeBusy();
      const available = (mode) => modes[mode] === true;
      for (const mode of MODES) {
        const input = document.querySelector('#mode-dialog input[value="' + mode + '"]');
        input.checked = local.chosen === mode;
        input.disabled = !available(mode) || busy || local.switching;
        let status = "";
        if (mode === currentMode()) status = t("mode.current");
        else if (!available(mode)) status = t(mode === "pts" && s.ptsAccessDenied === true ? "client.inviteRequired" : "mode.unavailable");
        $("mode-status-" + mode).textContent = status;
      }
      $("mode-status").textContent = t(local.switching ? "mode.switching" : busy ? "mode.busy" : "mode.restart");
      $("mode-apply").disabled = busy || local.switching || !available(local.chosen);
    }

    function openMode() {
      if (ctx.openDialogs().length) return;
      ctx.closePopover();
      local.chosen = currentMode();
      local.switching = false;
      renderMode();
      ctx.openModal("mode-dialog");
    }

    function apply() {
      if ($("mode-apply").disabled) return;
      if (local.chosen === (text(page.state.mode) || "live")) {
        ctx.closeDialog("mode-dialog");
        return;
      }
      local.switching = true;
      renderMode();
      send("mode", { mode: local.chosen });
    }

    $("setup-install").addEventListener("click", install);
    $("setup-later").addEventListener("click", () => ctx.closeDialog("setup"));
    $("setup").addEventListener("cancel", () => send("setupLater"));
    $("mode-apply").addEventListener("click", apply);
    $("mode-dialog").addEventListener("change", (event) => {
      const input = event.target instanceof HTMLInputElement && event.target.name === "mode" ? event.target : null;
      if (!input) return;
      event.stopPropagation();
      local.chosen = input.value;
      renderMode();
    });

    return {
      openSetup: openSetup,
      openMode: openMode,
      onState() {
        renderSetup();
        renderMode();
        const dialog = $("setup");
        if (!dialog.open && page.state.firstRun === true && page.state.busy !== true && !ctx.openDialogs().length) openSetup();
      },
      renderSetup: renderSetup,
      switchEnded(closing) {
        if (!local.switching) return;
        local.switching = false;
        if (closing) ctx.closeDialog("mode-dialog");
        renderMode();
      },
    };
  };
})();
