// Base texts of the language "uk", shared with the service's web site.
(function () {
  "use strict";
  var registry = (window.Qv_LOCALES = window.Qv_LOCALES || {});
  registry["uk"] = {
    name: "Українська",
    ready: true,
    messages: {
      "meta.title": "Tarnell: сервер Lineage II",
      "meta.description": "Tarnell, ігровий світ Lineage II",
      "language.label": "Мова",
      "language.selectAria": "Оберіть мову",
      "language.preparing": "незабаром",
      "language.current": "Поточна мова",
      "language.switch": "Змінити мову"
    },
  };
})();
