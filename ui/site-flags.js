// Small language flags of the language picker, drawn as inline SVG (18 x 12).
(function () {
  "use strict";
  var NS = "http://www.w3.org/2000/svg";

  function star(cx, cy, radius) {
    var points = [];
    for (var i = 0; i < 10; i += 1) {
      var angle = ((-90 + 36 * i) * Math.PI) / 180;
      var r = i % 2 === 0 ? radius : radius * 0.42;
      points.push((cx + r * Math.cos(angle)).toFixed(2) + "," + (cy + r * Math.sin(angle)).toFixed(2));
    }
    return ["polygon", { points: points.join(" "), fill: "#ffde00" }];
  }

  var SHAPES = {
    en: [
      ["rect", { width: 18, height: 12, fill: "#012169" }],
      ["path", { d: "M0 0L18 12M18 0L0 12", stroke: "#ffffff", "stroke-width": 2.6 }],
      ["path", { d: "M0 0L18 12M18 0L0 12", stroke: "#c8102e", "stroke-width": 1.1 }],
      ["path", { d: "M9 0V12M0 6H18", stroke: "#ffffff", "stroke-width": 4 }],
      ["path", { d: "M9 0V12M0 6H18", stroke: "#c8102e", "stroke-width": 2.2 }],
    ],
    uk: [
      ["rect", { width: 18, height: 6, fill: "#0057b7" }],
      ["rect", { y: 6, width: 18, height: 6, fill: "#ffd700" }],
    ],
    ru: [
      ["rect", { width: 18, height: 4, fill: "#ffffff" }],
      ["rect", { y: 4, width: 18, height: 4, fill: "#0039a6" }],
      ["rect", { y: 8, width: 18, height: 4, fill: "#d52b1e" }],
    ],
    es: [
      ["rect", { width: 18, height: 12, fill: "#aa151b" }],
      ["rect", { y: 3, width: 18, height: 6, fill: "#f1bf00" }],
    ],
    pt: [
      ["rect", { width: 18, height: 12, fill: "#009b3a" }],
      ["polygon", { points: "9,1.1 16.7,6 9,10.9 1.3,6", fill: "#fedf00" }],
      ["circle", { cx: 9, cy: 6, r: 2.7, fill: "#002776" }],
      ["path", { d: "M6.5 5.4Q9 4.1 11.5 5.4", fill: "none", stroke: "#ffffff", "stroke-width": 0.8 }],
    ],
    zh: [
      ["rect", { width: 18, height: 12, fill: "#de2910" }],
      star(4, 3.7, 2.4),
      star(7.6, 1.5, 0.8),
      star(8.9, 3, 0.8),
      star(8.9, 5, 0.8),
      star(7.6, 6.4, 0.8),
    ],
    ko: [
      ["rect", { width: 18, height: 12, fill: "#ffffff" }],
      ["path", { d: "M6.4 6A2.6 2.6 0 0 1 11.6 6A1.3 1.3 0 0 1 9 6A1.3 1.3 0 0 0 6.4 6Z", fill: "#cd2e3a" }],
      ["path", { d: "M6.4 6A1.3 1.3 0 0 0 9 6A1.3 1.3 0 0 1 11.6 6A2.6 2.6 0 0 1 6.4 6Z", fill: "#0047a0" }],
      ["path", { d: "M1.4 3.9L4.2 2.1M13.8 2.1L16.6 3.9M1.4 8.1L4.2 9.9M13.8 9.9L16.6 8.1", stroke: "#11161f", "stroke-width": 1.3 }],
    ],
  };

  function QvFlagIcon(code) {
    var shapes = Object.prototype.hasOwnProperty.call(SHAPES, code) ? SHAPES[code] : null;
    if (!shapes) return null;
    var svg = document.createElementNS(NS, "svg");
    svg.setAttribute("class", "lang-flag");
    svg.setAttribute("viewBox", "0 0 18 12");
    svg.setAttribute("width", "18");
    svg.setAttribute("height", "12");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    shapes.forEach(function (shape) {
      var element = document.createElementNS(NS, shape[0]);
      Object.keys(shape[1]).forEach(function (name) {
        element.setAttribute(name, String(shape[1][name]));
      });
      svg.appendChild(element);
    });
    return svg;
  }

  window.QvFlagIcon = QvFlagIcon;
})();
