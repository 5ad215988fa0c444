// Message channel between the page and the desktop shell.
//
// The shell injects its page API as `window.tarnellShell` with two calls, both returning promises:
//   listen(eventName, handler)  subscribes to a host event; handler(payload) gets the event payload
//   invoke(command, args)       runs a host command with one argument object
// This script wraps them in `tarnellNativeBridge`, shaped like the web view's own message channel
// (postMessage / addEventListener / removeEventListener), so the page code runs over either one.
// It also applies the saved colour theme before the first paint and, on macOS, rearranges the
// window controls of the title bar.
(function () {
  "use strict";
  var root = document.documentElement;

  // Early theme: a stored "light" or "dark" wins, anything else follows the system preference.
  var theme = null;
  try {
    theme = window.localStorage.getItem("tarnell_theme");
  } catch (_) {
    theme = null;
  }
  var light;
  if (theme === "light") light = true;
  else if (theme === "dark") light = false;
  else {
    try {
      light = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches);
    } catch (_) {
      light = false;
    }
  }
  root.classList.toggle("theme-light", light);

  // macOS: close button first, and the controls share one slot with the logo.
  var platform = "";
  try {
    platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
  } catch (_) {
    platform = "";
  }
  if (/^mac/i.test(String(platform))) {
    root.classList.add("macos");
    var arrange = function () {
      var bar = document.querySelector(".titlebar");
      if (bar && bar.querySelector(".mac-window-slot")) return;
      var controls = bar && bar.querySelector(".winctl");
      var close = controls && controls.querySelector('[data-window="close"]');
      var brand = bar && bar.querySelector(".brand");
      if (!controls || !close || !brand) {
        root.classList.remove("macos");
        return;
      }
      var logo = document.createElement("div");
      logo.className = brand.className;
      while (brand.firstChild) logo.appendChild(brand.firstChild);
      controls.insertBefore(close, controls.firstChild);
      var slot = document.createElement("div");
      slot.className = "mac-window-slot";
      brand.parentNode.replaceChild(slot, brand);
      slot.appendChild(logo);
      slot.appendChild(controls);
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", arrange, { once: true });
    else arrange();
  }

  if (window.tarnellNativeBridge !== undefined) return;
  var shell = window.tarnellShell;
  if (!shell || typeof shell.listen !== "function" || typeof shell.invoke !== "function") return;

  var listeners = new Set();
  var deliver = function (payload) {
    var event = { data: payload };
    Array.from(listeners).forEach(function (listener) {
      try {
        listener(event);
      } catch (error) {
        // A failing listener must not keep the message from the others.
        setTimeout(function () {
          throw error;
        });
      }
    });
  };
  var unavailable = function () {
    deliver({
      type: "notice",
      data: { key: "error.generic", params: { details: "Native bridge unavailable" }, level: "bad" },
    });
  };

  var subscription;
  try {
    subscription = Promise.resolve(
      shell.listen("launcher-message", function (payload) {
        // The shell hands over the parsed message; a JSON text is accepted as well.
        if (typeof payload === "string") {
          try {
            payload = JSON.parse(payload);
          } catch (_) {
            return;
          }
        }
        deliver(payload);
      })
    );
  } catch (error) {
    subscription = Promise.reject(error);
  }
  // Calls chain on the one subscription, so early calls go out in call order once it settles.
  var queue = subscription.then(
    function () {
      return true;
    },
    function () {
      return false;
    }
  );

  var bridge = {
    addEventListener: function (type, listener) {
      if (type === "message" && typeof listener === "function") listeners.add(listener);
    },
    removeEventListener: function (type, listener) {
      if (type === "message") listeners.delete(listener);
    },
    postMessage: function (message) {
      queue = queue.then(function (subscribed) {
        if (!subscribed) {
          unavailable();
          return false;
        }
        try {
          Promise.resolve(shell.invoke("dispatch", { message: message })).catch(unavailable);
        } catch (_) {
          unavailable();
        }
        return true;
      });
    },
  };
  Object.defineProperty(window, "tarnellNativeBridge", { value: Object.freeze(bridge), enumerable: true });
})();
