// Translation runtime of the page: chooses the page language, keeps the choice in page storage,
// looks texts up in the locale tables and translates marked-up elements.
(function () {
  "use strict";
  var BASE = "en";
  var STORAGE_KEY = "tarnell.language";
  var COOKIE = "tarnell_language";
  var COOKIE_LANGUAGES = ["en", "uk", "ru"];
  var ORDER = ["en", "uk", "ru"];

  function tables() {
    var registry = window.Qv_LOCALES;
    return registry && typeof registry === "object" ? registry : {};
  }

  function normalize(code) {
    if (typeof code !== "string") return "";
    var value = code.replace(/_/g, "-").trim().toLowerCase();
    var dash = value.indexOf("-");
    return dash >= 0 ? value.slice(0, dash) : value;
  }

  function isReady(code) {
    var entry = tables()[normalize(code)];
    return !!(entry && entry.ready === true && entry.messages && typeof entry.messages === "object");
  }

  function availableLanguages() {
    var registry = tables();
    var codes = Object.keys(registry).filter(function (code) {
      return code === normalize(code) && isReady(code);
    });
    codes.sort(function (a, b) {
      var ia = ORDER.indexOf(a);
      var ib = ORDER.indexOf(b);
      if (ia >= 0 || ib >= 0) return (ia < 0 ? ORDER.length : ia) - (ib < 0 ? ORDER.length : ib);
      return a < b ? -1 : a > b ? 1 : 0;
    });
    return codes.map(function (code) {
      return { code: code, name: String(registry[code].name || code) };
    });
  }

  function siteDefaults() {
    var config = window.SITE_CONFIG && typeof window.SITE_CONFIG === "object" ? window.SITE_CONFIG : {};
    var rates = config.rates !== undefined && config.rates !== null && config.rates !== "" ? String(config.rates) : "x10";
    var year = config.year;
    if (typeof year === "string") year = year.trim() === "" ? NaN : Number(year.trim());
    year = typeof year === "number" && Number.isInteger(year) && year >= 2000 && year <= 2999 ? String(year) : "2026";
    return { rates: rates, year: year, code: current.toUpperCase() };
  }

  function lookup(code, key) {
    var entry = tables()[code];
    var text = entry && entry.messages ? entry.messages[key] : undefined;
    return typeof text === "string" && text !== "" ? text : null;
  }

  function t(key, params) {
    var text = lookup(current, key);
    if (text === null) text = lookup(BASE, key);
    if (text === null) return "";
    var defaults = siteDefaults();
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
      if (params && Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined && params[name] !== null) {
        return String(params[name]);
      }
      if (Object.prototype.hasOwnProperty.call(defaults, name)) return defaults[name];
      return whole;
    });
  }

  function readCookie() {
    try {
      var parts = document.cookie ? document.cookie.split(";") : [];
      for (var i = 0; i < parts.length; i += 1) {
        var pair = parts[i].trim();
        if (pair.indexOf(COOKIE + "=") === 0) {
          var value = decodeURIComponent(pair.slice(COOKIE.length + 1));
          return COOKIE_LANGUAGES.indexOf(value) >= 0 ? value : "";
        }
      }
    } catch (_) {
      // no cookies in this context
    }
    return "";
  }

  function readStored() {
    try {
      var value = window.localStorage.getItem(STORAGE_KEY);
      if (typeof value === "string" && value !== "") return value;
    } catch (_) {
      return readCookie();
    }
    return readCookie();
  }

  function store(code) {
    try {
      window.localStorage.setItem(STORAGE_KEY, code);
    } catch (_) {
      // storage unavailable: the choice holds for this load only
    }
    try {
      var secure = window.location.protocol === "https:" ? "; Secure" : "";
      document.cookie = COOKIE + "=" + encodeURIComponent(code) + "; path=/; max-age=31536000; SameSite=Lax" + secure;
    } catch (_) {
      // cookies unavailable
    }
  }

  function resolveLanguage(preference, browserLanguages) {
    var wanted = normalize(preference);
    if (wanted && wanted !== "auto" && isReady(wanted)) return wanted;
    var list = Array.isArray(browserLanguages) ? browserLanguages : [];
    for (var i = 0; i < list.length; i += 1) {
      var code = normalize(list[i]);
      if (code && isReady(code)) return code;
    }
    if (isReady(BASE)) return BASE;
    var available = availableLanguages();
    return available.length ? available[0].code : BASE;
  }

  function browserLanguages() {
    if (Array.isArray(navigator.languages) && navigator.languages.length) return navigator.languages.slice();
    return navigator.language ? [navigator.language] : [];
  }

  function apply(root) {
    var scope = root || document;
    var attributes = [
      ["data-i18n-aria-label", "aria-label"],
      ["data-i18n-alt", "alt"],
      ["data-i18n-title", "title"],
      ["data-i18n-content", "content"],
    ];
    var own = scope.nodeType === 1 ? [scope] : [];
    own.concat(Array.from(scope.querySelectorAll("[data-i18n]"))).forEach(function (element) {
      var key = element.getAttribute("data-i18n");
      if (key) element.textContent = t(key);
    });
    attributes.forEach(function (pair) {
      own.concat(Array.from(scope.querySelectorAll("[" + pair[0] + "]"))).forEach(function (element) {
        var key = element.getAttribute(pair[0]);
        if (key) element.setAttribute(pair[1], t(key));
      });
    });
    if (scope === document) {
      document.documentElement.setAttribute("lang", current);
      var title = t("meta.title");
      if (title) document.title = title;
    }
  }

  function setLanguage(code, options) {
    var next = normalize(code);
    if (!next || next === "auto" || !isReady(next)) return;
    current = next;
    preference = next;
    store(next);
    apply(document);
    var detail = { language: current, preference: preference };
    if (options && typeof options === "object") {
      Object.keys(options).forEach(function (name) {
        if (!(name in detail)) detail[name] = options[name];
      });
    }
    document.dispatchEvent(new CustomEvent("qv:languagechange", { detail: detail }));
  }

  var stored = normalize(readStored());
  var current = stored && isReady(stored) ? stored : resolveLanguage(stored, browserLanguages());
  var preference = current;
  store(current);

  function followStored() {
    var code = normalize(readStored());
    if (code && code !== current && isReady(code)) setLanguage(code);
  }
  window.addEventListener("pageshow", followStored);
  window.addEventListener("storage", function (event) {
    if (event.key === null || event.key === STORAGE_KEY) followStored();
  });

  window.QvI18N = Object.freeze({
    t: t,
    apply: apply,
    setLanguage: setLanguage,
    getLanguage: function () {
      return current;
    },
    getPreference: function () {
      return preference;
    },
    resolveLanguage: resolveLanguage,
    availableLanguages: availableLanguages,
    isReady: isReady,
    normalize: normalize,
    storageKey: STORAGE_KEY,
  });
})();
