// The master account and the game accounts on the page: the title bar's account chip and its
// popover, the game-account row of the home view with the last character, and the new-account dialog.
(function () {
  "use strict";
  const AVATARS = ["shield", "sword", "crown", "bolt", "flame", "moon", "sun", "star", "gem", "heart", "leaf", "feather",
    "anchor", "compass", "bow", "axe", "helmet", "potion", "key", "book", "paw", "skull", "mountain", "wave"];
  const ROLES = ["admin", "gm", "moderator", "developer", "support", "tester"];
  const AVATAR_PATH = /\/avatar\/[0-9a-f]{24,64}$/;
  const LOGIN = /^[a-z0-9]{4,16}$/;
  const PASSWORD = /^[\x21-\x7e]{6,16}$/;
  const SPIN_MS = 700;  // one full turn of the refresh icon
  const HIGHLIGHT_MS = 8000;
  const CODE_SECONDS = 300;  // the host gives a browser sign-in five minutes
  const CROP_SHIFT = { classic: 27, orc: 16, dwarf: 43, "dwarf-female": 53 };

  window.QvAccounts = function (ctx) {
    const { page, t, $, text, list, isObject, send } = ctx;
    const local = { refreshStart: null, highlightTimer: null, formBusy: false, lastValues: null, operation: null, portrait: "" };

    const enabled = () => page.state.masterAccountEnabled !== false;
    const signedIn = () => Boolean(page.account);
    const pendingCode = () => page.loginCode;

    function avatarUrl(value) {
      if (typeof value !== "string" || /["'<>\s]/.test(value)) return "";
      let url;
      try {
        url = new URL(value);
      } catch (_) {
        return "";
      }
      if (!AVATAR_PATH.test(url.pathname)) return "";
      if (url.protocol === "https:") return url.href;
      if (url.protocol === "http:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost")) return url.href;
      return "";
    }

    function avatar(account, holder) {
      holder.replaceChildren();
      holder.className = "avatar";
      const photo = avatarUrl(account.avatar_url);
      if (photo) {
        const img = document.createElement("img");
        img.className = "avatar__photo";
        img.alt = "";
        img.referrerPolicy = "no-referrer";
        img.src = photo;
        holder.appendChild(img);
      } else if (AVATARS.includes(account.avatar_id)) {
        const img = document.createElement("img");
        img.className = "avatar__icon";
        img.alt = "";
        img.src = "avatars/" + account.avatar_id + ".svg";
        holder.appendChild(img);
      } else {
        holder.classList.add("avatar--initial");
        const letter = document.createElement("span");
        letter.textContent = Array.from(text(account.email))[0]?.toUpperCase() || "";
        holder.appendChild(letter);
      }
      return holder;
    }

    function roleBadge(account) {
      const role = ROLES.includes(account.account_kind) ? account.account_kind : "user";
      if (role === "user") return null;
      const badge = document.createElement("span");
      badge.className = "role role--" + role;
      badge.textContent = t("account.kind." + role);
      return badge;
    }

    function head(account, className) {
      const box = document.createElement("span");
      box.className = className;
      const pic = avatar(account, document.createElement("span"));
      const lines = document.createElement("span");
      lines.className = className + "__lines";
      const email = document.createElement("strong");
      email.className = className + "__email";
      email.textContent = text(account.email);
      const small = document.createElement("span");
      small.className = className + "__id";
      const id = account.id !== undefined && account.id !== null ? String(account.id) : "";
      small.textContent = t("account.id", { id: id });
      const badge = roleBadge(account);
      if (badge) small.append(" ", badge);
      lines.append(email, small);
      box.append(pic, lines);
      return box;
    }

    const el = (tag, className, value) => {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (value !== undefined) node.textContent = value;
      return node;
    };

    function action(label, iconName, attrs, disabled) {
      const button = el("button", "pop-action");
      button.type = "button";
      for (const [name, value] of Object.entries(attrs)) button.setAttribute(name, value);
      button.disabled = Boolean(disabled);
      button.innerHTML = ctx.iconMarkup(iconName, "ic--s");
      button.appendChild(el("span", "", label));
      return button;
    }

    function renderChip() {
      const chip = $("account-chip");
      const pop = $("account-pop");
      chip.hidden = !enabled();
      if (!enabled()) {
        pop.hidden = true;
        chip.setAttribute("aria-expanded", "false");
        return;
      }
      const code = pendingCode();
      const account = page.account;
      const auth = page.state.authConfigured === true;
      chip.classList.toggle("is-signed-in", Boolean(account) && !code);
      chip.removeAttribute("title");
      const body = $("account-pop-body");
      const parts = [];
      if (code || !account) {
        chip.replaceChildren();
        chip.insertAdjacentHTML("beforeend", '<span class="account-chip__avatar" aria-hidden="true">' + ctx.iconMarkup("user", "ic--s") + "</span>");
        chip.appendChild(el("span", "account-chip__text", t(code ? "account.pending" : "account.signIn")));
        chip.insertAdjacentHTML("beforeend", ctx.iconMarkup("down", "ic--xs"));
      }
      if (code) {
        parts.push(el("h2", "popover__title", t("account.pendingTitle")), el("p", "popover__text", t("account.pendingHelp")));
        parts.push(el("p", "login-code", code), el("p", "popover__hint", t("account.codeExpires", { time: ctx.duration(CODE_SECONDS) })));
        const waiting = el("p", "popover__waiting");
        waiting.appendChild(el("span", "spinner"));
        waiting.appendChild(el("span", "", t("account.waiting")));
        parts.push(waiting, action(t("account.cancel"), "close", { "data-command": "cancelLogin", class: "btn btn--s pop-wide" }));
      } else if (account) {
        chip.replaceChildren(head(account, "account-chip__head"));
        chip.insertAdjacentHTML("beforeend", ctx.iconMarkup("down", "ic--xs"));
        // While its popover is open the chip keeps its tooltip aside (the page gives it back on close).
        if (pop.hidden) chip.title = text(account.email);
        else chip.setAttribute("data-quiet-title", text(account.email));
        parts.push(head(account, "pop-head"));
        const actions = el("div", "pop-actions");
        actions.append(
          action(t("account.portal"), "external", { "data-open": "account" }),
          action(t("account.security"), "shield", { "data-open": "security" }),
          action(t("account.switch"), "switch", { "data-command": "login" }, !auth),
          action(t("account.logout"), "logout", { "data-command": "logout" })
        );
        parts.push(actions);
      } else {
        parts.push(el("h2", "popover__title", t("account.loginTitle")), el("p", "popover__text", t("account.loginHelp")));
        parts.push(action(t("account.loginButton"), "user", { "data-command": "login", class: "btn btn--gold pop-wide" }, !auth));
        const note = el("p", "popover__note");
        if (auth) {
          note.append(t("account.noAccount") + " ");
          const link = el("a", "popover__link", t("account.register"));
          link.href = "#";
          link.setAttribute("data-open", "register");
          note.appendChild(link);
        } else {
          note.textContent = t("account.unavailable");
        }
        parts.push(note);
      }
      body.replaceChildren(...parts);
    }

    // ---------- game-account row ----------

    function optionLabel(login) {
      const s = page.state;
      const delegated = isObject(s.delegatedAccounts) ? s.delegatedAccounts : {};
      const parts = [login];
      if (Object.prototype.hasOwnProperty.call(delegated, login)) parts.push(text(delegated[login]), t("gameAccounts.delegated"));
      if (list(s.runningAccounts).includes(login)) parts.push(t("play.running"));
      return parts.filter((p) => p !== "").join(ctx.DOT);
    }

    const accounts = () => list(page.state.gameAccounts).filter((login) => typeof login === "string" && login !== "");

    function renderRow() {
      const s = page.state;
      const row = $("game-account-row");
      const routing = s.personalRouting === true;
      row.hidden = !routing;
      const inside = signedIn();
      const busy = s.busy === true;
      const logins = accounts();
      const select = $("game-account");
      const signIn = $("game-account-sign-in");
      const hint = $("game-account-hint");
      signIn.hidden = inside;
      hint.hidden = inside;
      $("game-account-refresh").hidden = !inside;
      $("game-account-create").hidden = !inside;
      select.hidden = !inside;
      if (!inside) {
        const auth = s.authConfigured === true;
        hint.textContent = t(!auth ? "account.unavailable" : pendingCode() ? "account.pendingTitle" : "gameAccounts.signInHint");
        signIn.disabled = !auth || Boolean(pendingCode());
      }
      const chosen = text(s.settings.gameAccount);
      const placeholder = el("option", "", t("settings.chooseGameAccount"));
      placeholder.value = "";
      placeholder.disabled = true;
      placeholder.hidden = true;
      const options = logins.map((login) => {
        const option = el("option", "", optionLabel(login));
        option.value = login;
        return option;
      });
      select.replaceChildren(placeholder, ...options);
      select.value = logins.includes(chosen) ? chosen : "";
      select.disabled = !inside || busy || logins.length === 0;
      $("game-account-empty").hidden = !(inside && logins.length === 0);
      $("game-account-create").disabled = !inside || busy;
      $("game-account-refresh").disabled = !inside || busy || local.refreshStart !== null;
      $("game-account-create").classList.toggle("is-pulsing", inside && routing && logins.length === 0 && !busy);
      if (!inside || !routing || logins.includes(chosen)) clearHighlight();
      renderCharacter();
    }

    function renderCharacter() {
      const s = page.state;
      const select = $("game-account");
      const line = $("last-character");
      const c = isObject(s.lastCharacter) ? s.lastCharacter : {};
      const login = select.value;
      const delegated = isObject(s.delegatedAccounts) && Object.prototype.hasOwnProperty.call(s.delegatedAccounts, login);
      const serverFits = ctx.serverCount() <= 1 || ctx.selectedServer() === s.routingServer;
      const show = signedIn() && s.personalRouting === true && login !== "" && login === c.login && !delegated && serverFits;
      line.hidden = !show;
      select.classList.toggle("has-character", show);
      const option = select.selectedOptions[0];
      const label = option && login ? option.textContent : "";
      select.title = label;
      if (!show) return;
      const classNames = isObject(c.classNames) ? c.classNames : {};
      const className = text(classNames[ctx.language()]) || text(classNames.en);
      const level = typeof c.level === "number" ? c.level : Number(c.level);
      const facts = [text(c.name), className, Number.isFinite(level) ? t("gameAccounts.characterLevel", { level: level }) : ""].filter(Boolean);
      $("last-character-login").textContent = label;
      $("last-character-facts").textContent = facts.join(" · ");
      select.title = label + "\n" + facts.join(ctx.DOT);
      const box = $("last-character-portrait");
      const portrait = text(c.portrait);
      box.hidden = !portrait;
      const img = box.querySelector("img");
      if (portrait && local.portrait !== portrait) {
        local.portrait = portrait;
        img.src = portrait;
      }
      const crop = Object.prototype.hasOwnProperty.call(CROP_SHIFT, c.portraitCrop) ? c.portraitCrop : "classic";
      img.style.transform = "translate(-50%, -" + CROP_SHIFT[crop] + "px)";
    }

    function clearHighlight() {
      if (local.highlightTimer !== null) clearTimeout(local.highlightTimer);
      local.highlightTimer = null;
      $("game-account-row").classList.remove("is-highlighted");
    }

    function highlight() {
      if (page.state.personalRouting !== true) return;
      clearHighlight();
      ctx.showView("home");
      const row = $("game-account-row");
      row.classList.add("is-highlighted");
      let target = $("game-account-create");
      if (!signedIn()) target = $("game-account-sign-in");
      else if (accounts().length) target = $("game-account");
      target.focus({ preventScroll: true });
      local.highlightTimer = setTimeout(clearHighlight, HIGHLIGHT_MS);
    }

    function startRefresh() {
      local.refreshStart = Date.now();
      const button = $("game-account-refresh");
      button.disabled = true;
      button.classList.add("is-spinning");
      button.setAttribute("aria-busy", "true");
      send("refreshGameAccounts");
    }

    function refreshFinished() {
      const started = local.refreshStart;
      const finish = () => {
        local.refreshStart = null;
        const button = $("game-account-refresh");
        button.classList.remove("is-spinning");
        button.removeAttribute("aria-busy");
        renderRow();
      };
      if (started === null) return finish();
      const left = started + SPIN_MS - Date.now();
      if (left > 0) setTimeout(finish, left);
      else finish();
    }

    // ---------- new-game-account dialog ----------

    function formLocked(locked) {
      local.formBusy = locked;
      $("game-account-form").querySelectorAll("input, button").forEach((control) => (control.disabled = locked));
    }

    function showError(key) {
      const line = $("game-account-error");
      line.textContent = key ? t(key) : "";
      line.hidden = !key;
    }

    function openCreate() {
      clearHighlight();
      if (!signedIn()) {
        send("login");
        return;
      }
      showError("");
      ctx.openModal("game-account-dialog");
    }

    function operationId() {
      const bytes = new Uint8Array(16);
      window.crypto.getRandomValues(bytes);
      return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    }

    function submit(event) {
      event.preventDefault();
      if (local.formBusy) return;
      const login = $("new-game-login").value.trim();
      const password = $("new-game-password").value;
      const confirm = $("new-game-confirm").value;
      if (password !== confirm) return showError("error.passwordMismatch");
      if (!LOGIN.test(login) || !PASSWORD.test(password)) return showError("error.invalidGameAccount");
      const values = JSON.stringify([login, password, confirm]);
      if (values !== local.lastValues || !local.operation) {
        local.lastValues = values;
        local.operation = operationId();
      }
      showError("");
      formLocked(true);
      send("createGameAccount", { login: login, password: password, passwordConfirm: confirm, operation: local.operation });
    }

    function createClosed() {
      formLocked(false);
      $("game-account-form").reset();
      local.lastValues = null;
      local.operation = null;
      showError("");
    }

    const dialog = $("game-account-dialog");
    $("game-account-form").addEventListener("submit", submit);
    dialog.addEventListener("cancel", (event) => {
      if (local.formBusy) event.preventDefault();
    });
    dialog.addEventListener("close", createClosed);
    $("game-account-create").addEventListener("click", openCreate);
    $("game-account-refresh").addEventListener("click", (event) => {
      event.stopPropagation();
      if (!event.currentTarget.disabled && local.refreshStart === null) startRefresh();
    });
    $("game-account").addEventListener("change", () => {
      if ($("game-account").value) clearHighlight();
      renderCharacter();
    });

    return {
      render() {
        renderRow();
        renderChip();
      },
      renderCharacter: renderCharacter,
      highlight: highlight,
      refreshFinished: refreshFinished,
      formBusy: () => local.formBusy,
      created(data) {
        formLocked(false);
        ctx.closeDialog("game-account-dialog");
        createClosed();
        ctx.toast({ key: "notice.gameAccountCreated", params: { login: isObject(data) ? text(data.login) : "" } }, "ok");
      },
      createFailed(data) {
        formLocked(false);
        showError((isObject(data) && text(data.key)) || "error.accountCreateRetry");
      },
    };
  };
})();
