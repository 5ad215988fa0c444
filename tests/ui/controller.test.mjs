// The page controller: the handshake, state steps, views, clicks and keys, notice toasts with
// their report buttons, and the page's own script-error reports, driven through the fake shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedBrowser, openPage, emit, dispatched } from "./harness.mjs";

const shared = sharedBrowser();

const commands = async (page) => (await dispatched(page)).map((c) => c.args.message);
const clear = (page) => page.evaluate(() => (window.__shellTest.calls.length = 0));
const REPORT = "0123456789abcdef0123456789abcdef";

function toasts(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("#toasts .toast")].map((n) => ({
      text: n.querySelector(".toast__text").textContent,
      level: n.className.replace(/.*toast--/, ""),
      role: n.getAttribute("role"),
      icon: n.querySelector("use").getAttribute("href"),
      buttons: [...n.querySelectorAll("button")].filter((b) => !b.hidden).map((b) => b.textContent),
    }))
  );
}

test("ready goes out once per load with the page language and bridge version 1", async () => {
  const { page, context, errors } = await openPage(shared.chromium.browser, shared.server.url, { storage: { "tarnell.language": "uk" } });
  assert.deepEqual(await commands(page), [{ command: "ready", language: "uk", bridgeApi: 1 }]);
  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => window.__shellTest.calls.length > 0);
  assert.deepEqual(await commands(page), [{ command: "ready", language: "uk", bridgeApi: 1 }]);
  assert.deepEqual(errors, []);
  await context.close();
  // Without any channel the page renders and stays quiet.
  const bare = await openPage(shared.chromium.browser, shared.server.url, { shell: null });
  assert.equal(await bare.page.evaluate(() => document.getElementById("client-state").textContent !== ""), true);
  assert.deepEqual(bare.errors, []);
  await bare.context.close();
});

test("state steps: defaults, language, links, streaming entry, maximize button and first-run box", async () => {
  const { page, context, errors } = await openPage(shared.chromium.browser, shared.server.url, { storage: { "tarnell.language": "en" } });
  const facts = () =>
    page.evaluate(() => ({
      language: QvI18N.getLanguage(),
      discord: document.getElementById("link-discord").hidden,
      telegram: document.getElementById("link-telegram").hidden,
      stream: document.querySelector(".rail__item--stream").hidden,
      maxLabel: document.getElementById("window-maximize").getAttribute("aria-label"),
      maxIcon: document.querySelector("#window-maximize use").getAttribute("href"),
      shortcut: document.getElementById("setup-shortcut").checked,
    }));
  // A state without settings still renders.
  await emit(page, { type: "state", data: { busy: false, settings: null, links: { discord: false, telegram: true }, desktopShortcutDefault: false } });
  let got = await facts();
  assert.deepEqual(got, { language: "en", discord: true, telegram: false, stream: false, maxLabel: "Maximize", maxIcon: "#i-max", shortcut: false });
  // The shortcut box follows only the first state.
  await emit(page, { type: "state", data: { desktopShortcutDefault: true, streamSupported: false, windowMaximized: true } });
  got = await facts();
  // A state that names no links leaves the rail's links as they were.
  assert.deepEqual([got.shortcut, got.stream, got.maxIcon, got.maxLabel, got.discord], [false, true, "#i-restore", "Restore", true]);
  await emit(page, { type: "windowState", data: { maximized: false } });
  assert.equal((await facts()).maxIcon, "#i-max");
  // A state language that is ready switches the page without sending it back; one not ready does nothing.
  await clear(page);
  await emit(page, { type: "state", data: { language: "ru", windowMaximized: true } });
  got = await facts();
  assert.deepEqual([got.language, got.maxLabel], ["ru", "Восстановить"]);
  await emit(page, { type: "state", data: { language: "es" } });
  assert.equal((await facts()).language, "ru");
  assert.deepEqual(await commands(page), []);
  // The user's own switch is sent.
  await page.evaluate(() => QvI18N.setLanguage("uk"));
  assert.deepEqual(await commands(page), [{ command: "language", language: "uk" }]);
  assert.equal(await page.evaluate(() => document.getElementById("client-state").textContent), await page.evaluate(() => QvI18N.t("launcher.client.noFolder")));
  assert.deepEqual(errors, []);
  await context.close();
});

test("views, links, commands, window buttons and dialogs through delegated clicks", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url);
  await emit(page, { type: "state", data: { gameFolder: "C:\\Games", updateConfigured: true, verified: true, settings: {} } });
  await clear(page);
  const visible = () =>
    page.evaluate(() => ({
      views: ["home", "news", "settings", "stream"].filter((v) => !document.getElementById("view-" + v).hidden),
      current: [...document.querySelectorAll(".rail__nav [aria-current=page]")].map((n) => n.dataset.view),
    }));
  await page.click("#all-news");
  assert.deepEqual(await visible(), { views: ["news"], current: ["news"] });
  await page.click('.rail__nav [data-view="settings"]');
  assert.deepEqual(await visible(), { views: ["settings"], current: ["settings"] });
  await page.click(".brand");
  assert.deepEqual(await visible(), { views: ["home"], current: ["home"] });
  assert.equal(await page.evaluate(() => location.hash), "", "link defaults are suppressed");
  await page.click('[data-open="support"]');
  await page.click("#tool-verify");
  await page.click("#tool-folder");
  await page.click('[data-window="minimize"]');
  await page.click("#window-maximize");
  await page.evaluate(() => {
    // A disabled element that names a command sends nothing.
    const tool = document.getElementById("tool-verify");
    tool.disabled = true;
    tool.querySelector("svg").dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
  assert.deepEqual(await commands(page), [
    { command: "open", target: "support" },
    { command: "verify" },
    { command: "openFolder" },
    { command: "window", action: "minimize" },
    { command: "window", action: "maximize" },
  ]);
  // The new-game-account dialog: an error without a key reads the retry text; success closes it.
  await page.evaluate(() => {
    document.getElementById("game-account-dialog").showModal();
    document.getElementById("game-account-submit").disabled = true;
  });
  await emit(page, { type: "gameAccountCreateError", data: {} });
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById("game-account-error").textContent, document.getElementById("game-account-submit").disabled]),
    ["Could not confirm creation. Keep the same details and try again.", false]
  );
  await emit(page, { type: "gameAccountCreated", data: { login: "hero<1>" } });
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById("game-account-dialog").open, document.querySelector("#toasts .toast--ok .toast__text").textContent]),
    [false, "Game account hero<1> created and selected."]
  );
  // A command inside the account popover closes it, except login.
  await clear(page);
  await emit(page, { type: "loginPending", data: { code: "AB12" } });
  await page.evaluate(() => {
    const body = document.getElementById("account-pop-body");
    body.innerHTML = '<button type="button" data-command="login" id="x-login"></button><button type="button" data-command="cancelLogin" id="x-cancel"></button>';
  });
  await page.click("#x-login");
  assert.equal(await page.evaluate(() => document.getElementById("account-pop").hidden), false);
  await page.click("#x-cancel");
  assert.equal(await page.evaluate(() => document.getElementById("account-pop").hidden), true);
  assert.deepEqual(await commands(page), [{ command: "login" }, { command: "cancelLogin" }]);
  // data-close closes its dialog.
  await page.evaluate(() => document.getElementById("mode-dialog").showModal());
  await page.click('#mode-dialog [data-close="mode-dialog"].modal__close');
  assert.equal(await page.evaluate(() => document.getElementById("mode-dialog").open), false);
  await context.close();
});

test("title bar presses, keys and the account popover", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url);
  await clear(page);
  const spacer = await page.locator(".titlebar .drag").boundingBox();
  await page.mouse.dblclick(spacer.x + 5, spacer.y + spacer.height / 2);
  await page.mouse.click(spacer.x + 5, spacer.y + spacer.height / 2, { button: "right" });
  // Presses on the title bar's buttons and links are theirs, not the window's.
  await page.dispatchEvent("#theme-toggle", "mousedown", { button: 0, detail: 1 });
  // Ctrl+Shift+R held down (auto-repeat) reloads once; with Alt it does nothing.
  await page.keyboard.down("Control");
  await page.keyboard.down("Shift");
  await page.keyboard.down("KeyR");
  await page.keyboard.down("KeyR");
  await page.keyboard.up("KeyR");
  await page.keyboard.down("Alt");
  await page.keyboard.press("KeyR");
  await page.keyboard.up("Alt");
  await page.keyboard.press("KeyE");
  await page.keyboard.up("Shift");
  await page.keyboard.up("Control");
  assert.deepEqual(await commands(page), [
    { command: "window", action: "drag" },
    { command: "window", action: "maximize" },
    { command: "reload" },
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("mode-dialog").open), true);
  await page.evaluate(() => document.getElementById("mode-dialog").close());
  // loginPending opens the popover; Escape closes it; a signed-in account closes it; {} signs out.
  await emit(page, { type: "loginPending", data: { code: "QX7" } });
  assert.equal(await page.evaluate(() => document.getElementById("account-pop").hidden), false);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("account-pop").hidden), true);
  await emit(page, { type: "notice", data: { key: "notice.sessionExpired", level: "info" } });
  assert.equal(await page.evaluate(() => document.getElementById("account-pop").hidden), false);
  await emit(page, { type: "account", data: { email: "a@b.c", id: 7 } });
  assert.equal(await page.evaluate(() => document.getElementById("account-pop").hidden), true);
  await emit(page, { type: "state", data: { personalRouting: true } });
  await emit(page, { type: "notice", data: { key: "error.gameAccountRequired", level: "info" } });
  assert.equal(await page.evaluate(() => document.getElementById("game-account-row").classList.contains("is-highlighted")), true);
  await context.close();
});

test("toasts: texts, levels, three at most, removal after 8 s, and the stack inside an open dialog", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url, { clock: new Date("2026-05-01T10:00:00Z") });
  await emit(page, { type: "notice", data: { key: "error.generic", params: { details: "<b>disk</b>" }, level: "bad" } });
  await emit(page, { type: "notice", data: { message: "Плохой ответ сервера", level: "ok" } });
  await emit(page, { type: "notice", data: { key: "no.such.key" } });
  await emit(page, { type: "notice", data: {} });
  assert.deepEqual(await toasts(page), [
    { text: "Something went wrong: <b>disk</b>", level: "bad", role: "alert", icon: "#i-alert", buttons: [] },
    { text: "Плохой ответ сервера", level: "ok", role: "status", icon: "#i-check", buttons: [] },
  ]);
  await page.clock.runFor(4000);
  await emit(page, { type: "notice", data: { key: "notice.cancelled" } });
  await emit(page, { type: "notice", data: { key: "notice.loggedOut", level: "info" } });
  assert.deepEqual((await toasts(page)).map((n) => [n.text, n.icon]), [
    ["Плохой ответ сервера", "#i-check"],
    ["The operation was cancelled.", "#i-info"],
    ["You have signed out of the launcher.", "#i-info"],
  ]);
  await page.clock.runFor(4100);
  assert.deepEqual((await toasts(page)).map((n) => n.text), ["The operation was cancelled.", "You have signed out of the launcher."]);
  await page.clock.runFor(4000);
  assert.deepEqual(await toasts(page), []);
  // While a modal dialog is open the stack sits inside it, and returns to the body when it closes.
  await page.evaluate(() => document.getElementById("downloads").showModal());
  await emit(page, { type: "notice", data: { message: "inside" } });
  assert.equal(await page.evaluate(() => document.getElementById("toasts").parentElement.id), "downloads");
  await page.evaluate(() => document.getElementById("downloads").close());
  await page.waitForFunction(() => document.getElementById("toasts").parentElement === document.body);
  await context.close();
});

test("report buttons only for a valid report id with automatic reports off; send, retry and sent", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url, { clock: new Date("2026-05-01T10:00:00Z") });
  await emit(page, { type: "state", data: { settings: { autoErrorReports: false } } });
  for (const id of [REPORT.toUpperCase(), REPORT.slice(1), REPORT + "0", "x".repeat(32)]) {
    await emit(page, { type: "notice", data: { message: "no buttons " + id, level: "bad", reportId: id } });
  }
  assert.deepEqual((await toasts(page)).map((n) => n.buttons), [[], [], []]);
  await page.clock.runFor(9000);
  await emit(page, { type: "notice", data: { message: "Update failed", level: "bad", reportId: REPORT } });
  assert.deepEqual((await toasts(page)).map((n) => n.buttons), [["Send report", "Close"]]);
  await page.clock.runFor(60000);
  assert.equal((await toasts(page)).length, 1, "a toast with report buttons stays");
  await clear(page);
  await page.click(".toast__send");
  assert.deepEqual(await commands(page), [{ command: "sendDiagnostic", id: REPORT }]);
  const button = () => page.evaluate(() => {
    const b = document.querySelector(".toast__send");
    return b && { text: b.textContent, disabled: b.disabled, title: b.title };
  });
  assert.deepEqual(await button(), { text: "Sending…", disabled: true, title: "" });
  await emit(page, { type: "diagnosticSent", data: { id: REPORT, sent: false } });
  assert.deepEqual(await button(), { text: "Retry", disabled: false, title: "The report could not be sent." });
  await emit(page, { type: "diagnosticSent", data: { id: "f".repeat(32), sent: true } });
  assert.equal((await button()).text, "Retry", "another report's answer changes nothing");
  await emit(page, { type: "diagnosticSent", data: { id: REPORT, sent: true } });
  assert.deepEqual(await button(), { text: "Report sent", disabled: true, title: "Report sent" });
  await page.clock.runFor(8100);
  assert.deepEqual(await toasts(page), []);
  // Close removes the toast; with automatic reports on, no buttons at all and existing send buttons hide.
  await emit(page, { type: "notice", data: { message: "A", level: "bad", reportId: REPORT } });
  await page.click(".toast__close");
  assert.deepEqual(await toasts(page), []);
  await emit(page, { type: "notice", data: { message: "B", level: "bad", reportId: REPORT } });
  await emit(page, { type: "state", data: { settings: { autoErrorReports: true } } });
  await emit(page, { type: "notice", data: { message: "C", level: "bad", reportId: REPORT } });
  assert.deepEqual((await toasts(page)).map((n) => [n.text, n.buttons]), [["B", ["Close"]], ["C", []]]);
  await context.close();
});

test("script errors are reported, cut to size, at most eight per load", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url);
  await clear(page);
  await page.evaluate(() => {
    const long = new Error("m".repeat(1500));
    long.stack = "s".repeat(5000);
    setTimeout(() => {
      throw long;
    });
    Promise.reject(new TypeError("rejected"));
    Promise.reject("plain text");
    Promise.reject();
  });
  await page.waitForFunction(() => window.__shellTest.calls.length >= 4);
  const reports = (await commands(page)).filter((c) => c.command === "diagnostic");
  const byMessage = Object.fromEntries(reports.map((r) => [r.message.slice(0, 12), r]));
  assert.equal(byMessage["m".repeat(12)].message.length, 1000);
  assert.equal(byMessage["m".repeat(12)].stack.length, 4000);
  assert.match(byMessage["rejected"].stack, /TypeError: rejected/);
  assert.deepEqual(byMessage["plain text"], { command: "diagnostic", message: "plain text", stack: "" });
  assert.deepEqual(byMessage["JavaScriptEr"], { command: "diagnostic", message: "JavaScriptError", stack: "" });
  // An error event without an error object is not reported.
  await page.evaluate(() => window.dispatchEvent(new ErrorEvent("error", { message: "no object" })));
  // Six more errors: only four of them fit the eight of this load.
  await page.evaluate(() => {
    for (let i = 0; i < 6; i += 1) Promise.reject(new Error("again " + i));
  });
  await page.waitForTimeout(300);
  const all = (await commands(page)).filter((c) => c.command === "diagnostic");
  assert.equal(all.length, 8);
  assert.deepEqual(all.slice(4).map((r) => r.message), ["again 0", "again 1", "again 2", "again 3"]);
  await context.close();
});
