// Base texts of the language "en", shared with the service's web site.
(function () {
  "use strict";
  var registry = (window.Qv_LOCALES = window.Qv_LOCALES || {});
  registry["en"] = {
    name: "English",
    ready: true,
    messages: {
      "meta.title": "Tarnell: Lineage II server",
      "meta.description": "Tarnell, a Lineage II game world",
      "language.label": "Language",
      "language.selectAria": "Choose language",
      "language.preparing": "coming soon",
      "language.current": "Current language",
      "language.switch": "Switch language"
    },
  };
})();
