// Base texts of the language "zh", shared with the service's web site.
// Prepared: fill every text and set ready to true to enable the language.
(function () {
  "use strict";
  var registry = (window.Qv_LOCALES = window.Qv_LOCALES || {});
  registry["zh"] = {
    name: "中文",
    ready: false,
    messages: {
      "meta.title": null,
      "meta.description": null,
      "language.label": null,
      "language.selectAria": null,
      "language.preparing": null,
      "language.current": null,
      "language.switch": null
    },
  };
})();
