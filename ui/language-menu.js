// Language picker of the title bar: the button `language-toggle` and its menu `language-menu`.
(function () {
  "use strict";
  var GROUPS = [["en", "uk", "ru"], ["es", "pt", "zh", "ko"]];
  var LABELS = { uk: "UA", ko: "KR" };
  var NAMES = { pt: "Português (BR)" };

  function init() {
    var i18n = window.QvI18N;
    var button = document.getElementById("language-toggle");
    var menu = document.getElementById("language-menu");
    if (!i18n || !button || !menu) return;
    var picker = button.parentElement;
    var code = document.getElementById("language-code");

    function tableName(language) {
      var entry = (window.Qv_LOCALES || {})[language];
      return NAMES[language] || (entry && entry.name ? String(entry.name) : language);
    }

    function items() {
      return Array.from(menu.querySelectorAll('[role="menuitemradio"]'));
    }

    function enabled() {
      return items().filter(function (item) {
        return item.getAttribute("aria-disabled") !== "true";
      });
    }

    function render() {
      var current = i18n.getLanguage();
      var name = tableName(current);
      if (code) code.textContent = LABELS[current] || current.toUpperCase();
      button.title = name;
      button.setAttribute("aria-label", i18n.t("language.selectAria") + ": " + name);
      menu.textContent = "";
      GROUPS.forEach(function (group, index) {
        if (index > 0) {
          var separator = document.createElement("div");
          separator.className = "lang-menu__sep";
          separator.setAttribute("role", "separator");
          menu.appendChild(separator);
        }
        group.forEach(function (language) {
          var item = document.createElement("button");
          item.type = "button";
          item.className = "lang-menu__item";
          item.setAttribute("role", "menuitemradio");
          item.setAttribute("data-language", language);
          item.setAttribute("aria-checked", language === current ? "true" : "false");
          item.tabIndex = -1;
          var flag = window.QvFlagIcon ? window.QvFlagIcon(language) : null;
          if (flag) item.appendChild(flag);
          var label = document.createElement("span");
          label.className = "lang-menu__name";
          // Each name is in its own language, which also picks the face that holds its glyphs.
          label.lang = language;
          label.textContent = tableName(language);
          item.appendChild(label);
          var check = document.createElement("span");
          check.className = "lang-menu__check";
          check.setAttribute("aria-hidden", "true");
          item.appendChild(check);
          if (!i18n.isReady(language)) {
            item.setAttribute("aria-disabled", "true");
            item.title = tableName(language) + " — " + i18n.t("language.preparing");
          }
          menu.appendChild(item);
        });
      });
    }

    function isOpen() {
      return !menu.hidden;
    }

    function open(focus) {
      menu.hidden = false;
      button.setAttribute("aria-expanded", "true");
      // No tooltip of the button over its own menu: the window's toolkit shows it as soon as the
      // pointer moves on the button. render() gives it back when the menu closes.
      button.removeAttribute("title");
      var list = enabled();
      var target = null;
      if (focus === "last") target = list[list.length - 1];
      else if (focus === "checked") {
        target = list.find(function (item) {
          return item.getAttribute("aria-checked") === "true";
        }) || list[0];
      }
      if (target) target.focus();
    }

    function close(refocus) {
      if (!isOpen()) return;
      menu.hidden = true;
      button.setAttribute("aria-expanded", "false");
      button.title = tableName(i18n.getLanguage());
      if (refocus) button.focus();
    }

    function move(step) {
      var list = enabled();
      if (!list.length) return;
      var index = list.indexOf(document.activeElement);
      var next = index < 0 ? (step > 0 ? 0 : list.length - 1) : (index + step + list.length) % list.length;
      list[next].focus();
    }

    button.setAttribute("aria-haspopup", "menu");
    button.setAttribute("aria-expanded", "false");
    menu.setAttribute("role", "menu");
    menu.hidden = true;

    button.addEventListener("click", function () {
      if (isOpen()) close(false);
      else open("checked");
    });
    button.addEventListener("keydown", function (event) {
      if (event.key === "ArrowDown") {
        event.preventDefault();
        open("checked");
      } else if (event.key === "ArrowUp") {
        event.preventDefault();
        open("last");
      }
    });
    menu.addEventListener("keydown", function (event) {
      var list = enabled();
      if (event.key === "ArrowDown") {
        event.preventDefault();
        move(1);
      } else if (event.key === "ArrowUp") {
        event.preventDefault();
        move(-1);
      } else if (event.key === "Home") {
        event.preventDefault();
        if (list.length) list[0].focus();
      } else if (event.key === "End") {
        event.preventDefault();
        if (list.length) list[list.length - 1].focus();
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      } else if (event.key === "Tab") {
        close(false);
      }
    });
    menu.addEventListener("click", function (event) {
      var item = event.target.closest ? event.target.closest('[role="menuitemradio"]') : null;
      if (!item || item.getAttribute("aria-disabled") === "true") return;
      close(true);
      i18n.setLanguage(item.getAttribute("data-language"));
    });
    document.addEventListener("click", function (event) {
      if (isOpen() && picker && !picker.contains(event.target)) close(false);
    });
    document.addEventListener("qv:languagechange", render);

    render();
    window.QvLanguageMenu = Object.freeze({ close: close, render: render });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init, { once: true });
  else init();
})();
