// The page bridge over the desktop shell's page API.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, dispatched, emit } from "./harness.mjs";

let server;
let chromium;

// A bare page with the bridge alone, for the cases the full page would disturb.
const BARE = `<!doctype html><html><head><meta charset="utf-8"><script src="/native-bridge.js"></script></head><body></body></html>`;
const MAC_FULL = `<!doctype html><html><head><meta charset="utf-8"><script src="/native-bridge.js"></script></head><body>
<header class="titlebar"><a class="brand" href="#"><img alt="Tarnell"></a><div class="winctl"><button data-window="minimize"></button><button data-window="maximize"></button><button data-window="close"></button></div></header></body></html>`;
const MAC_NO_CLOSE = `<!doctype html><html><head><meta charset="utf-8"><script src="/native-bridge.js"></script></head><body>
<header class="titlebar"><a class="brand" href="#"><img alt="Tarnell"></a><div class="winctl"><button data-window="minimize"></button></div></header></body></html>`;

before(async () => {
  server = await startServer({ overrides: { "/bare.html": BARE, "/mac.html": MAC_FULL, "/mac-no-close.html": MAC_NO_CLOSE } });
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
  await server?.close();
});

const UNAVAILABLE = {
  type: "notice",
  data: { key: "error.generic", params: { details: "Native bridge unavailable" }, level: "bad" },
};

async function listen(page) {
  // Two listeners of type "message" (one added twice) and one of another type.
  await page.evaluate(() => {
    window.got = { a: [], b: [], click: [] };
    const a = (event) => window.got.a.push(event);
    const b = (event) => window.got.b.push(event);
    tarnellNativeBridge.addEventListener("message", a);
    tarnellNativeBridge.addEventListener("message", a);
    tarnellNativeBridge.addEventListener("message", b);
    tarnellNativeBridge.addEventListener("click", (event) => window.got.click.push(event));
    window.dropB = () => tarnellNativeBridge.removeEventListener("message", b);
  });
}

const got = (page) => page.evaluate(() => window.got);

test("the full page sends ready with bridge version 1 over dispatch", async () => {
  const { page, context, errors } = await openPage(chromium.browser, server.url);
  await page.waitForFunction(() => window.__shellTest.calls.length > 0);
  const calls = await dispatched(page);
  assert.deepEqual(calls, [{ command: "dispatch", args: { message: { command: "ready", language: "en", bridgeApi: 1 } } }]);
  assert.equal(await page.evaluate(() => window.__shellTest.listeners("launcher-message")), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("host events reach message listeners once each, in order, as {data}", async () => {
  const { page, context } = await openPage(chromium.browser, server.url + "bare.html");
  await listen(page);
  await emit(page, { type: "state", data: { busy: false } });
  await emit(page, JSON.stringify({ type: "progress", data: { done: 1 } }));
  let seen = await got(page);
  assert.deepEqual(seen.a, [{ data: { type: "state", data: { busy: false } } }, { data: { type: "progress", data: { done: 1 } } }]);
  assert.deepEqual(seen.b, seen.a);
  assert.deepEqual(seen.click, [], "a listener of another type is never called");
  await page.evaluate(() => window.dropB());
  await emit(page, { type: "notice", data: {} });
  seen = await got(page);
  assert.equal(seen.a.length, 3);
  assert.equal(seen.b.length, 2, "a removed listener is not called again");
  await context.close();
});

test("calls made before the subscription settles go out in call order once it does", async () => {
  const { page, context } = await openPage(chromium.browser, server.url + "bare.html", { shell: "late" });
  await page.evaluate(() => {
    tarnellNativeBridge.postMessage({ command: "first" });
    tarnellNativeBridge.postMessage({ command: "second", n: 2 });
  });
  await page.waitForTimeout(50);
  assert.deepEqual(await dispatched(page), [], "nothing is sent before the subscription settles");
  await page.evaluate(() => window.__shellTest.settle());
  await page.waitForFunction(() => window.__shellTest.calls.length === 2);
  assert.deepEqual(await dispatched(page), [
    { command: "dispatch", args: { message: { command: "first" } } },
    { command: "dispatch", args: { message: { command: "second", n: 2 } } },
  ]);
  await context.close();
});

test("a rejected dispatch gives each listener exactly one error.generic notice per call", async () => {
  const { page, context, errors } = await openPage(chromium.browser, server.url + "bare.html", { shell: "invokeFails" });
  await listen(page);
  const result = await page.evaluate(() => {
    try {
      return tarnellNativeBridge.postMessage({ command: "play" });
    } catch (error) {
      return "threw " + error;
    }
  });
  assert.equal(result, undefined, "postMessage returns nothing and does not throw");
  await page.waitForFunction(() => window.got.a.length > 0);
  await page.waitForTimeout(50);
  const seen = await got(page);
  assert.deepEqual(seen.a, [{ data: UNAVAILABLE }]);
  assert.deepEqual(seen.b, [{ data: UNAVAILABLE }]);
  assert.equal((await dispatched(page)).length, 1, "the command is not retried");
  assert.deepEqual(errors, []);
  await context.close();
});

test("after a failed subscription every call yields the notice and reaches nothing", async () => {
  const { page, context } = await openPage(chromium.browser, server.url + "bare.html", { shell: "listenFails" });
  assert.equal(await page.evaluate(() => typeof window.tarnellNativeBridge), "object");
  await listen(page);
  await page.evaluate(() => {
    tarnellNativeBridge.postMessage({ command: "verify" });
    tarnellNativeBridge.postMessage({ command: "pause" });
  });
  await page.waitForFunction(() => window.got.a.length === 2);
  assert.deepEqual((await got(page)).a, [{ data: UNAVAILABLE }, { data: UNAVAILABLE }]);
  assert.deepEqual(await dispatched(page), []);
  await context.close();
});

test("loading the script a second time keeps the first global and its listeners", async () => {
  const { page, context } = await openPage(chromium.browser, server.url + "bare.html");
  await listen(page);
  await page.evaluate(() => (window.firstBridge = window.tarnellNativeBridge));
  await page.addScriptTag({ url: "/native-bridge.js" });
  assert.equal(await page.evaluate(() => window.tarnellNativeBridge === window.firstBridge), true);
  assert.equal(await page.evaluate(() => window.__shellTest.listeners("launcher-message")), 1, "no second subscription");
  await emit(page, { type: "state", data: {} });
  assert.equal((await got(page)).a.length, 1);
  await context.close();
});

test("without the shell API no global is made", async () => {
  const { page, context, errors } = await openPage(chromium.browser, server.url, { shell: null });
  assert.equal(await page.evaluate(() => typeof window.tarnellNativeBridge), "undefined");
  assert.deepEqual(errors, [], "the page loads quietly without a channel");
  await context.close();
});

test("the saved theme is applied to the root element before the body is parsed", async () => {
  const cases = [
    { stored: null, scheme: "light", expect: "light" },
    { stored: "auto", scheme: "light", expect: "light" },
    { stored: "sepia", scheme: "light", expect: "light" },
    { stored: "auto", scheme: "dark", expect: "dark" },
    { stored: "dark", scheme: "light", expect: "dark" },
    { stored: "light", scheme: "dark", expect: "light" },
  ];
  for (const c of cases) {
    const storage = c.stored === null ? null : { tarnell_theme: c.stored };
    const { page, context } = await openPage(chromium.browser, server.url, { colorScheme: c.scheme, storage });
    const atBody = await page.evaluate(() => window.__themeAtBody);
    assert.equal(atBody, c.expect, `stored ${c.stored}, system ${c.scheme}`);
    await context.close();
  }
});

async function openMac(path) {
  const context = await chromium.browser.newContext({ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)" });
  await context.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel", configurable: true });
    Object.defineProperty(Navigator.prototype, "userAgentData", { get: () => undefined, configurable: true });
  });
  const page = await context.newPage();
  await page.goto(server.url + path);
  return { page, context };
}

test("on macOS the close button moves first and the logo and controls share one slot", async () => {
  const { page, context } = await openMac("mac.html");
  const shape = await page.evaluate(() => ({
    macos: document.documentElement.classList.contains("macos"),
    slot: !!document.querySelector(".titlebar > .mac-window-slot"),
    logoIsLink: document.querySelector(".mac-window-slot > .brand")?.tagName,
    logoChild: document.querySelector(".mac-window-slot > .brand > img")?.alt,
    order: [...document.querySelectorAll(".mac-window-slot > .winctl > button")].map((b) => b.dataset.window),
    oldLink: document.querySelectorAll("a.brand").length,
  }));
  assert.deepEqual(shape, { macos: true, slot: true, logoIsLink: "DIV", logoChild: "Tarnell", order: ["close", "minimize", "maximize"], oldLink: 0 });
  // The real page's title bar has everything the rearrangement needs.
  await page.goto(server.url);
  assert.equal(await page.evaluate(() => !!document.querySelector(".titlebar > .mac-window-slot")), true);
  await context.close();
});

test("on macOS a title bar without a close button is left alone", async () => {
  const { page, context } = await openMac("mac-no-close.html");
  const shape = await page.evaluate(() => ({
    macos: document.documentElement.classList.contains("macos"),
    slot: !!document.querySelector(".mac-window-slot"),
  }));
  assert.deepEqual(shape, { macos: false, slot: false });
  await context.close();
});
