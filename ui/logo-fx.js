// Light effect over the title-bar logo (every element marked data-logo-fx that holds an image): a
// masked golden shine from the stylesheet and drifting sparks with glints drawn on a canvas.
(function () {
  "use strict";
  const SPARKS = 34;
  const FRAME_MS = 40; // at most 25 drawn frames a second
  const MAX_STEP_S = 0.1; // effect time never jumps further per drawn frame
  const MAX_PIXEL_RATIO = 2;
  const SAMPLE_WIDTH = 200;
  const GLINT_TARGETS = [0.12, 0.38, 0.62, 0.86];
  const TAU = Math.PI * 2;

  const query = (text) => {
    try {
      return window.matchMedia ? window.matchMedia(text) : null;
    } catch (_) {
      return null;
    }
  };
  const reducedMotion = query("(prefers-reduced-motion: reduce)");
  const reducedData = query("(prefers-reduced-data: reduce)");
  const effects = [];

  function makeSparks() {
    return Array.from({ length: SPARKS }, () => ({
      x: Math.random(),
      y: Math.random(),
      phase: Math.random(),
      life: 6 + Math.random() * 8,
      size: 0.3 + Math.random() * 0.6,
    }));
  }

  // Glints sit on the bright edges of the letters: per target across the width, the interior
  // pixel of a 200-pixel sample with alpha >= 190 and red >= 180 maximising red + green less the
  // distance from the target (1600 per full width).
  function findGlints(img) {
    const width = SAMPLE_WIDTH;
    const ratio = img.naturalWidth > 0 ? img.naturalHeight / img.naturalWidth : 0;
    const height = Math.max(1, Math.round(width * ratio));
    let data;
    try {
      const sample = document.createElement("canvas");
      sample.width = width;
      sample.height = height;
      const g = sample.getContext("2d", { willReadFrequently: true });
      if (!g) return [];
      g.drawImage(img, 0, 0, width, height);
      data = g.getImageData(0, 0, width, height).data;
    } catch (_) {
      return []; // a picture of another origin cannot be read
    }
    const glints = [];
    for (const target of GLINT_TARGETS) {
      let best = null;
      let bestScore = -Infinity;
      for (let y = 1; y < height - 1; y++) {
        for (let x = 1; x < width - 1; x++) {
          const i = (y * width + x) * 4;
          const red = data[i];
          if (data[i + 3] < 190 || red < 180) continue;
          const score = red + data[i + 1] - Math.abs(x / width - target) * 1600;
          if (score > bestScore) {
            bestScore = score;
            best = { x: x / width, y: y / height };
          }
        }
      }
      if (best) glints.push(best);
    }
    return glints;
  }

  function size(fx) {
    const width = fx.canvas.clientWidth;
    const height = fx.canvas.clientHeight;
    const ratio = Math.min(MAX_PIXEL_RATIO, window.devicePixelRatio || 1);
    fx.canvas.width = Math.max(1, Math.round(width * ratio));
    fx.canvas.height = Math.max(1, Math.round(height * ratio));
    fx.width = width;
    fx.height = height;
    if (fx.ctx) fx.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (fx.img.complete && fx.img.naturalWidth > 0) fx.glints = findGlints(fx.img);
  }

  function clear(fx) {
    if (!fx.ctx) return;
    fx.ctx.save();
    fx.ctx.setTransform(1, 0, 0, 1, 0, 0);
    fx.ctx.clearRect(0, 0, fx.canvas.width, fx.canvas.height);
    fx.ctx.restore();
  }

  function draw(fx) {
    const g = fx.ctx;
    const { width, height, time } = fx;
    clear(fx);
    const scale = width / 300;
    const unit = Math.max(0.8, scale);
    fx.sparks.forEach((spark, i) => {
      const age = (time / spark.life + spark.phase) % 1;
      const alpha = Math.sin(age * Math.PI) ** 2 * (0.35 + (i % 3) * 0.15);
      const x = width * (0.2 + 0.6 * spark.x) + Math.sin(age * 5 + spark.phase * 6) * 6 * scale;
      const y = height * (0.35 + 0.4 * spark.y) - age * 22 * scale;
      g.fillStyle = "rgba(255, 222, 155, " + alpha.toFixed(3) + ")";
      g.beginPath();
      g.arc(x, y, spark.size * unit, 0, TAU);
      g.fill();
    });
    fx.glints.forEach((glint, i) => {
      const pulse = Math.max(0, Math.sin(time * 0.8 + i * 2.3)) ** 18;
      if (pulse < 0.02) return;
      const x = width * (0.2 + 0.6 * glint.x);
      const y = height * (0.25 + 0.5 * glint.y);
      const ray = 7 * unit;
      const glow = g.createRadialGradient(x, y, 0, x, y, 1.8 * ray);
      glow.addColorStop(0, "rgba(255, 248, 217, " + (0.6 * pulse).toFixed(3) + ")");
      glow.addColorStop(0.25, "rgba(255, 206, 121, " + (0.3 * pulse).toFixed(3) + ")");
      glow.addColorStop(1, "rgba(255, 206, 121, 0)");
      g.fillStyle = glow;
      g.beginPath();
      g.arc(x, y, 1.8 * ray, 0, TAU);
      g.fill();
      g.fillStyle = "rgba(255, 249, 222, " + (0.9 * pulse).toFixed(3) + ")";
      g.beginPath();
      g.moveTo(x - ray, y);
      g.lineTo(x - 0.8, y - 0.8);
      g.lineTo(x, y - 1.25 * ray);
      g.lineTo(x + 0.8, y - 0.8);
      g.lineTo(x + ray, y);
      g.lineTo(x + 0.8, y + 0.8);
      g.lineTo(x, y + 1.25 * ray);
      g.lineTo(x - 0.8, y + 0.8);
      g.closePath();
      g.fill();
    });
  }

  function tick(fx, now) {
    fx.frame = window.requestAnimationFrame((t) => tick(fx, t));
    if (fx.last !== null && now - fx.last < FRAME_MS) return;
    fx.time += fx.last === null ? 0 : Math.min(MAX_STEP_S, (now - fx.last) / 1000);
    fx.last = now;
    fx.drawn += 1;
    draw(fx);
  }

  function paused(fx) {
    if (!fx.ctx || !fx.inView || document.hidden) return true;
    if ((reducedMotion && reducedMotion.matches) || (reducedData && reducedData.matches)) return true;
    return window.getComputedStyle(fx.element).visibility === "hidden";
  }

  function check(fx) {
    if (paused(fx)) {
      fx.element.classList.add("logo-fx--paused");
      if (fx.frame) window.cancelAnimationFrame(fx.frame);
      fx.frame = 0;
      fx.last = null;
      clear(fx);
    } else {
      fx.element.classList.remove("logo-fx--paused");
      if (!fx.frame) fx.frame = window.requestAnimationFrame((t) => tick(fx, t));
    }
  }

  function onImageLoaded(fx) {
    const address = fx.img.currentSrc || fx.img.src;
    const mask = 'url("' + address.replace(/["\\\n\r]/g, (c) => "\\" + c.charCodeAt(0).toString(16) + " ") + '")';
    fx.shine.style.setProperty("-webkit-mask-image", mask);
    fx.shine.style.setProperty("mask-image", mask);
    fx.shine.classList.add("is-ready");
    size(fx);
  }

  function setUp(element) {
    const img = element.querySelector("img");
    if (!img || element.querySelector(".logo-fx__shine")) return;
    element.classList.add("logo-fx");
    const shine = document.createElement("span");
    shine.className = "logo-fx__shine";
    shine.setAttribute("aria-hidden", "true");
    const canvas = document.createElement("canvas");
    canvas.className = "logo-fx__sparks";
    canvas.setAttribute("aria-hidden", "true");
    element.append(shine, canvas);
    let ctx = null;
    try {
      ctx = canvas.getContext("2d");
    } catch (_) {
      ctx = null;
    }
    const fx = { element, img, shine, canvas, ctx, sparks: makeSparks(), glints: [], frame: 0, last: null, time: 0, drawn: 0, width: 0, height: 0, inView: true };
    effects.push(fx);
    if (img.complete && img.naturalWidth > 0) onImageLoaded(fx);
    else img.addEventListener("load", () => onImageLoaded(fx), { once: true });
    if (typeof ResizeObserver === "function") new ResizeObserver(() => size(fx)).observe(element);
    if (typeof IntersectionObserver === "function") {
      new IntersectionObserver((entries) => {
        const entry = entries[entries.length - 1];
        fx.inView = entry.isIntersecting;
        check(fx);
      }).observe(element);
    }
    element.addEventListener("transitionend", () => check(fx));
    check(fx);
  }

  function checkAll() {
    effects.forEach(check);
  }

  function start() {
    document.querySelectorAll("[data-logo-fx]").forEach(setUp);
  }

  document.addEventListener("visibilitychange", checkAll);
  window.addEventListener("scroll", checkAll, { capture: true, passive: true });
  for (const list of [reducedMotion, reducedData]) {
    if (list && typeof list.addEventListener === "function") list.addEventListener("change", checkAll);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();

  // start() sets up marked elements added later; state() tells what each effect is doing.
  window.QvLogoFx = {
    start: start,
    state: () => effects.map((fx) => ({ running: fx.frame !== 0, time: fx.time, drawn: fx.drawn, sparks: fx.sparks.length, glints: fx.glints.length })),
  };
})();
