// The settings view (game folder, client, launch and launcher options, each change sent as one
// `setting` command) and the colour theme, switched here and from the title bar.
(function () {
  "use strict";
  const THEME_STORE = "tarnell_theme";
  const AFTER = ["minimize", "tray", "close", "none"];
  const SPEEDS = [[0, "speedNone"], [50, "speed50"], [20, "speed20"], [10, "speed10"], [5, "speed5"]];

  window.QvSettingsView = function (ctx) {
    const { page, t, $, text, list, isObject, send } = ctx;
    const k = (key) => "launcher." + key;
    const local = { themeKey: "nav.themeLight" };

    // ---------- theme ----------

    const systemLight = () => {
      try {
        return Boolean(window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches);
      } catch (_) {
        return false;
      }
    };

    function applyTheme(value, options) {
      const mode = value === "light" || value === "dark" ? value : "auto";
      const light = mode === "light" || (mode === "auto" && systemLight());
      document.documentElement.classList.toggle("theme-light", light);
      document.body.classList.toggle("theme-light", light);
      if (!options || options.store !== false) {
        try {
          window.localStorage.setItem(THEME_STORE, mode);
        } catch (_) {
          // The theme holds for this load only.
        }
      }
      const toggle = $("theme-toggle");
      toggle.setAttribute("aria-pressed", light ? "true" : "false");
      local.themeKey = light ? "nav.themeDark" : "nav.themeLight";
      toggle.setAttribute("data-i18n-aria-label", k(local.themeKey));
      toggle.setAttribute("data-i18n-title", k(local.themeKey));
      toggle.setAttribute("aria-label", t(local.themeKey));
      toggle.title = t(local.themeKey);
      const select = $("set-theme");
      if (select) select.value = mode;
    }

    function storedTheme() {
      try {
        return window.localStorage.getItem(THEME_STORE);
      } catch (_) {
        return null;
      }
    }

    function chosenTheme() {
      const own = page.state.settings.theme;
      if (typeof own === "string" && own) return own;
      return storedTheme() || "auto";
    }

    function toggleTheme() {
      const value = document.documentElement.classList.contains("theme-light") ? "dark" : "light";
      page.state.settings.theme = value;
      applyTheme(value);
      send("setting", { key: "theme", value: value });
    }

    // ---------- layout ----------

    function row(iconName, title, help, controls, id) {
      return (
        '<div class="settings-row"' + (id ? ' id="' + id + '"' : "") + ">" +
        '<span class="settings-row__icon" aria-hidden="true">' + ctx.iconMarkup(iconName, "ic--s") + "</span>" +
        '<div class="settings-row__text"><p class="settings-row__title"' + title + "></p>" +
        '<p class="settings-row__help"' + help + "></p></div>" +
        '<div class="settings-row__actions">' + controls + "</div></div>"
      );
    }
    const i18nText = (key) => ' data-i18n="' + k(key) + '"';
    const select = (id, key, options, extra) =>
      '<select class="select" id="' + id + '" data-setting="' + key + '"' + (extra || "") + ' data-i18n-aria-label="' + k(options.label) + '">' +
      options.items.map(([value, label]) => '<option value="' + value + '"' + i18nText(label) + "></option>").join("") + "</select>";
    const toggle = (id, key, label) =>
      '<label class="switch"><input type="checkbox" id="' + id + '" data-setting="' + key + '" data-i18n-aria-label="' + k(label) + '">' +
      '<span class="switch__track" aria-hidden="true"></span></label>';
    const panel = (titleKey, rows) => '<section class="panel settings-panel"><h2 class="settings-panel__title"' + i18nText(titleKey) + "></h2>" + rows.join("") + "</section>";

    function build() {
      $("settings-body").innerHTML =
        panel("settings.game", [
          row("folder", i18nText("settings.folder"), ' id="set-folder"',
            '<button class="btn btn--s" id="set-open-folder" type="button" data-command="openFolder"' + i18nText("settings.open") + "></button>" +
            '<button class="btn btn--s" id="set-change-folder" type="button" data-command="folder"' + i18nText("settings.change") + "></button>"),
          row("disk", ' id="set-client-title"', ' id="set-client-desc"',
            '<button class="btn btn--s" id="set-verify" type="button" data-command="verify"' + i18nText("settings.verify") + "></button>"),
          row("globe", i18nText("settings.gameLanguage"), i18nText("settings.gameLanguageHelp"),
            '<select class="select" id="set-game-language" data-setting="gameLanguage" data-i18n-aria-label="' + k("settings.gameLanguage") + '"></select>'),
        ]) +
        panel("settings.launch", [
          row("play", i18nText("settings.afterLaunch"), i18nText("settings.afterLaunchHelp"),
            select("set-after-launch", "afterLaunch", { label: "settings.afterLaunch", items: [["minimize", "settings.afterMinimize"], ["tray", "settings.afterTray"], ["close", "settings.afterClose"], ["none", "settings.afterNothing"]] })),
          row("download", i18nText("settings.speed"), i18nText("settings.speedHelp"),
            select("set-speed", "speedLimit", { label: "settings.speed", items: SPEEDS.map(([n, key]) => [n, "settings." + key]) }, " data-number")),
          row("refresh", i18nText("settings.autoUpdate"), i18nText("settings.autoUpdateHelp"), toggle("set-auto-update", "autoUpdate", "settings.autoUpdate")),
        ]) +
        panel("settings.launcher", [
          row("sun", i18nText("settings.theme"), i18nText("settings.themeHelp"),
            select("set-theme", "theme", { label: "settings.theme", items: [["auto", "settings.themeAuto"], ["dark", "settings.themeDark"], ["light", "settings.themeLight"]] })),
          row("alert", i18nText("settings.autoErrorReports"), i18nText("settings.autoErrorReportsHelp"), toggle("set-error-reports", "autoErrorReports", "settings.autoErrorReports"), "set-error-reports-row"),
          row("down", i18nText("settings.closeToTray"), i18nText("settings.closeToTrayHelp"), toggle("set-close-to-tray", "closeToTray", "settings.closeToTray"), "set-close-to-tray-row"),
          row("switch", i18nText("settings.startWithWindows"), i18nText("settings.startWithWindowsHelp"), toggle("set-start-with-windows", "startWithWindows", "settings.startWithWindows"), "set-start-with-windows-row"),
          row("info", i18nText("settings.version"), ' id="set-version"', ""),
          row("shield", i18nText("settings.security"), i18nText("settings.securityHelp"), ""),
        ]);
    }

    // ---------- rendering ----------

    function languageName(code, shownIn) {
      const table = (window.Qv_LOCALES || {})[code];
      if (table && typeof table.name === "string" && table.name) return table.name;
      try {
        return new Intl.DisplayNames([shownIn], { type: "language" }).of(code) || code;
      } catch (_) {
        return code;
      }
    }

    function render() {
      const s = page.state;
      const set = isObject(s.settings) ? s.settings : {};
      const busy = s.busy === true || s.running === true;
      const folder = text(s.gameFolder);
      const folderText = $("set-folder");
      folderText.textContent = folder || t("settings.noFolder");
      folderText.classList.toggle("code", Boolean(folder));
      folderText.title = folder;
      $("set-open-folder").disabled = !folder;
      $("set-change-folder").disabled = busy;
      $("set-verify").disabled =
        s.clientAccess === "denied" || s.clientAccess === "login" || busy || !folder || (s.updateConfigured === false && s.installedClient === false);
      const version = text(s.clientVersion);
      const clientSize = typeof s.clientSize === "number" && s.clientSize > 0 ? ctx.size(s.clientSize) : "";
      $("set-client-title").textContent = version
        ? t("settings.client", { version: version, size: clientSize }) + (clientSize ? ctx.DOT + clientSize : "")
        : t("settings.clientUnknown");
      let desc = version ? t("settings.clientDesc", { version: version, size: clientSize || "—" }) : "";
      if (typeof s.freeBytes === "number" && text(s.drive)) desc += (desc ? " " : "") + t("settings.free", { free: ctx.size(s.freeBytes), drive: text(s.drive) });
      $("set-client-desc").textContent = desc;
      $("set-speed").value = String(typeof set.speedLimit === "number" ? set.speedLimit : 0);
      if (!$("set-speed").value) $("set-speed").value = "0";

      const languages = list(s.gameLanguages).filter((code) => typeof code === "string" && code !== "");
      const shownIn = text(s.language) || "en";
      const language = $("set-game-language");
      const auto = document.createElement("option");
      auto.value = "auto";
      auto.textContent = t("settings.gameLanguageAuto");
      language.replaceChildren(
        auto,
        ...languages.map((code) => {
          const option = document.createElement("option");
          option.value = code;
          option.textContent = languageName(code, shownIn);
          return option;
        })
      );
      language.value = languages.includes(set.gameLanguage) ? set.gameLanguage : "auto";
      language.disabled = busy;

      const tray = s.traySupported === true;
      const trayOption = $("set-after-launch").querySelector('option[value="tray"]');
      trayOption.hidden = !tray;
      trayOption.disabled = !tray;
      const after = AFTER.includes(set.afterLaunch) && (set.afterLaunch !== "tray" || tray) ? set.afterLaunch : "minimize";
      $("set-after-launch").value = after;
      $("set-close-to-tray-row").hidden = !tray;
      $("set-start-with-windows-row").hidden = !tray;
      $("set-auto-update").checked = set.autoUpdate !== false;
      $("set-error-reports").checked = set.autoErrorReports === true;
      $("set-error-reports-row").hidden = s.errorReportsAvailable !== true;
      $("set-close-to-tray").checked = tray && set.closeToTray !== false;
      $("set-start-with-windows").checked = set.startWithWindows === true;
      // Before the host's first state the stored theme stands.
      if (page.hostStateReceived) applyTheme(set.theme);
      const launcherVersion = text(s.version);
      $("set-version").textContent = t("settings.versionHelp", { version: launcherVersion || "—" });
      $("launcher-version").textContent = launcherVersion ? t("version", { version: launcherVersion }) : "";
    }

    function onChange(event) {
      const control = event.target instanceof Element ? event.target.closest("[data-setting]") : null;
      if (!control) return;
      const key = control.getAttribute("data-setting");
      let value;
      if (control.type === "checkbox") value = control.checked;
      else if (control.hasAttribute("data-number")) value = Number(control.value);
      else value = control.value;
      page.state.settings[key] = value;
      if (key === "theme") applyTheme(value);
      if (key === "gameAccount") ctx.gameAccountChanged();
      if (key === "autoErrorReports") ctx.reportButtonsChanged();
      send("setting", { key: key, value: value });
    }

    build();
    applyTheme(storedTheme(), { store: false });
    document.addEventListener("change", onChange);
    $("theme-toggle").addEventListener("click", toggleTheme);
    try {
      // The query is kept so that its listener lives as long as the page.
      local.system = window.matchMedia("(prefers-color-scheme: light)");
      local.system.addEventListener("change", () => {
        const mode = chosenTheme();
        if (mode !== "light" && mode !== "dark") applyTheme("auto", { store: false });
      });
    } catch (_) {
      // No system preference to follow.
    }

    return { render: render };
  };
})();
