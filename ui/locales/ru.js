// Base texts of the language "ru", shared with the service's web site.
(function () {
  "use strict";
  var registry = (window.Qv_LOCALES = window.Qv_LOCALES || {});
  registry["ru"] = {
    name: "Русский",
    ready: true,
    messages: {
      "meta.title": "Tarnell: сервер Lineage II",
      "meta.description": "Tarnell, игровой мир Lineage II",
      "language.label": "Язык",
      "language.selectAria": "Выберите язык",
      "language.preparing": "скоро",
      "language.current": "Текущий язык",
      "language.switch": "Сменить язык"
    },
  };
})();
