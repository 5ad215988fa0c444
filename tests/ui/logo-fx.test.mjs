// The logo effect: its layers and canvas, sparks and glints drawn while shown, and no frame while
// the reduced-motion preference holds (browser emulation) or the document is hidden.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedBrowser, openPage } from "./harness.mjs";

const shared = sharedBrowser();

// Counts frame requests, and lets the test hide the document: headless Chromium keeps every page
// visible whatever is done to its window, so the test sets the visibility the page reads and fires
// the event a real hide fires.
function instrument() {
  window.__frames = 0;
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    window.__frames += 1;
    return request(callback);
  };
  window.__setHidden = (hidden) => {
    Object.defineProperty(document, "hidden", { get: () => hidden, configurable: true });
    Object.defineProperty(document, "visibilityState", { get: () => (hidden ? "hidden" : "visible"), configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  };
}

const facts = (page) =>
  page.evaluate(() => {
    const fx = document.querySelector(".titlebar [data-logo-fx]");
    const canvas = fx.querySelector(".logo-fx__sparks");
    const g = canvas.getContext("2d");
    const pixels = g.getImageData(0, 0, canvas.width, canvas.height).data;
    let lit = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) lit++;
    return { paused: fx.classList.contains("logo-fx--paused"), lit, frames: window.__frames, ...window.QvLogoFx.state()[0] };
  });

const open = (options = {}) => openPage(shared.chromium.browser, shared.server.url, { init: instrument, ...options });
const settle = (page, ms) => page.waitForTimeout(ms);

test("set-up: layers, canvas geometry, sparks and glints; drawn while shown; set-up twice adds nothing", async () => {
  const { page, context, errors, csp } = await open();
  await page.waitForFunction(() => window.QvLogoFx.state()[0].drawn > 3);
  const shape = await page.evaluate(() => {
    const fx = document.querySelector(".titlebar [data-logo-fx]");
    const logo = fx.getBoundingClientRect();
    const canvas = fx.querySelector(".logo-fx__sparks");
    const box = canvas.getBoundingClientRect();
    const shine = fx.querySelector(".logo-fx__shine");
    return {
      marked: fx.classList.contains("logo-fx"),
      hidden: [shine.getAttribute("aria-hidden"), canvas.getAttribute("aria-hidden")],
      shineReady: shine.classList.contains("is-ready"),
      mask: /tarnell-logo\.png/.test(shine.style.getPropertyValue("mask-image") || shine.style.getPropertyValue("-webkit-mask-image")),
      geometry: [(box.left - logo.left) / logo.width, box.width / logo.width, (box.top - logo.top) / logo.height, box.height / logo.height].map((n) => Math.round(n * 100) / 100),
      pixels: [canvas.width, canvas.height, Math.round(box.width), Math.round(box.height)],
      pointer: getComputedStyle(canvas).pointerEvents,
    };
  });
  assert.equal(shape.marked, true);
  assert.deepEqual(shape.hidden, ["true", "true"]);
  assert.equal(shape.shineReady, true);
  assert.equal(shape.mask, true);
  assert.deepEqual(shape.geometry, [-0.25, 1.5, -0.6, 2.2]);
  assert.deepEqual([shape.pixels[0], shape.pixels[1]], [shape.pixels[2], shape.pixels[3]], "device pixel ratio 1");
  assert.equal(shape.pointer, "none");
  let f = await facts(page);
  assert.deepEqual([f.paused, f.running, f.sparks, f.glints], [false, true, 34, 4]);
  assert.ok(f.lit > 0, "sparks are drawn");
  await page.evaluate(() => {
    const bare = document.createElement("span");
    bare.id = "bare";
    bare.setAttribute("data-logo-fx", "");
    document.body.appendChild(bare);
    window.QvLogoFx.start();
  });
  const again = await page.evaluate(() => ({
    layers: document.querySelectorAll(".titlebar [data-logo-fx] .logo-fx__shine, .titlebar [data-logo-fx] .logo-fx__sparks").length,
    effects: window.QvLogoFx.state().length,
    bare: [document.getElementById("bare").className, document.getElementById("bare").children.length],
  }));
  assert.deepEqual(again, { layers: 2, effects: 1, bare: ["", 0] });
  assert.deepEqual(errors, []);
  assert.deepEqual(csp, []);
  await context.close();
});

test("reduced motion: no frame is ever requested and the canvas stays clear; the change is followed", async () => {
  const { page, context } = await open({ reducedMotion: "reduce" });
  await settle(page, 500);
  let f = await facts(page);
  assert.deepEqual([f.frames, f.drawn, f.lit, f.paused, f.running], [0, 0, 0, true, false]);
  const shineAnimation = await page.evaluate(() => getComputedStyle(document.querySelector(".logo-fx__shine"), "::before").animationName);
  assert.equal(shineAnimation, "none");
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await page.waitForFunction(() => window.QvLogoFx.state()[0].drawn > 2);
  f = await facts(page);
  assert.deepEqual([f.paused, f.running, f.lit > 0], [false, true, true]);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.waitForFunction(() => !window.QvLogoFx.state()[0].running);
  f = await facts(page);
  assert.deepEqual([f.paused, f.running, f.lit], [true, false, 0]);
  const frames = f.frames;
  await settle(page, 300);
  assert.equal((await facts(page)).frames, frames);
  await context.close();
});

test("hidden document: frame requests stop; shown again, they resume without a time jump", async () => {
  const { page, context } = await open();
  await page.waitForFunction(() => window.QvLogoFx.state()[0].drawn > 3);
  await page.evaluate(() => window.__setHidden(true));
  let f = await facts(page);
  assert.deepEqual([f.paused, f.running, f.lit], [true, false, 0]);
  const hidden = f;
  await settle(page, 1200);
  f = await facts(page);
  assert.deepEqual([f.frames, f.drawn, f.time], [hidden.frames, hidden.drawn, hidden.time]);
  await page.evaluate(() => window.__setHidden(false));
  // The first frame after showing again adds no time; later ones at most 0.1 s each.
  await page.waitForFunction((drawn) => window.QvLogoFx.state()[0].drawn >= drawn + 1, hidden.drawn);
  const first = await page.evaluate(() => window.QvLogoFx.state()[0]);
  if (first.drawn === hidden.drawn + 1) assert.equal(first.time, hidden.time);
  assert.ok(first.time - hidden.time <= 0.1 * (first.drawn - hidden.drawn - 1) + 1e-9, `jumped ${first.time - hidden.time} s`);
  assert.equal((await facts(page)).paused, false);
  await context.close();
});
