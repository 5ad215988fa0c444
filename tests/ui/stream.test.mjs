// The streaming view driven by streamState messages: pairing link, code and QR code (read back by
// zbarimg from a screenshot), countdown and expiry, status line, waiting and paired phones, the
// game window picker and buttons, the 3 s refresh; screenshots in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { sharedBrowser, openPage, emit, dispatched, screenshotDir } from "./harness.mjs";

const shared = sharedBrowser();
const START = new Date("2026-05-01T10:00:00Z").getTime();
const NOW = START + 60000; // where the harness pauses the fake clock
const KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f0" + "00112233445566778899aabbccddeeff";
const KEY64 = Buffer.from(KEY, "hex").toString("base64url");
const at = (ms) => new Date(NOW + ms).toISOString();

const commands = async (page) =>
  (await dispatched(page)).map((c) => c.args.message).filter((c) => c && c.command !== "ready" && c.command !== "diagnostic" && c.command !== "language");

async function open(options = {}) {
  const opened = await openPage(shared.chromium.browser, shared.server.url, { clock: new Date(START), ...options });
  await opened.page.click('.rail__nav [data-view="stream"]');
  return opened;
}

function stream(extra = {}) {
  return { type: "streamState", data: { configured: true, serviceUrl: "https://stream.tarnell.example", busy: false, error: null, pending: [], devices: [], windows: [], ...extra } };
}

const read = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden;
    return {
      status: $("stream-status").textContent,
      statusBad: $("stream-status").classList.contains("tone-bad"),
      openWeb: shown("stream-open-web"),
      pairDisabled: $("stream-pair").disabled,
      invite: shown("stream-invite"),
      code: $("stream-code").textContent,
      expires: $("stream-expires").textContent,
      qr: $("stream-qr").querySelector("svg") ? $("stream-qr").querySelector("svg").getAttribute("viewBox") : null,
      game: $("stream-game-line").textContent,
      picker: shown("stream-window-row") ? [...$("stream-window").options].map((o) => o.textContent + (o.selected ? "*" : "")) : null,
      pickerLocked: $("stream-window").disabled,
      enable: shown("stream-enable") ? ($("stream-enable").disabled ? "disabled" : "pid " + $("stream-enable").getAttribute("data-pid")) : "hidden",
      disable: shown("stream-disable"),
      session: shown("stream-session") ? $("stream-session").textContent + ($("stream-session").classList.contains("tone-ok") ? " [ok]" : " [warn]") : null,
      hostError: shown("stream-host-error") ? $("stream-host-error").textContent : null,
    };
  });

async function copied(page, context) {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: shared.server.url.replace(/\/$/, "") });
  await page.evaluate(() => navigator.clipboard.writeText("(nothing)"));
  await page.click("#stream-copy-link", { force: true });
  await page.clock.runFor(10);
  return page.evaluate(() => navigator.clipboard.readText());
}

function zbar(file) {
  return execFileSync("zbarimg", ["--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary", file], { stdio: ["ignore", "pipe", "pipe"] }).toString("utf8");
}

test("pairing: the link in the QR code and on the clipboard, spaced code, countdown and expiry", async () => {
  const { page, context, errors, csp } = await open();
  await emit(page, stream({ invitation: { code: "123456789", key: KEY, expiresAt: at(120000) } }));
  let v = await read(page);
  const link = "https://stream.tarnell.example/#code=123456789&key=" + KEY64;
  assert.deepEqual([v.status, v.invite, v.code, v.expires, v.qr, v.openWeb, v.pairDisabled], [
    "Or enter the code 123 456 789 on the phone.", true, "123 456 789", "The code expires in 120 s", "0 0 49 49", true, false,
  ]);
  // The QR box as the page shows it, read back by a real decoder.
  const box = await page.locator("#stream-qr").boundingBox();
  assert.deepEqual([box.width, box.height], [144, 144]);
  const file = join(await screenshotDir(), "stream-qr.png");
  writeFileSync(file, await page.locator("#stream-qr").screenshot());
  assert.equal(zbar(file), link);
  assert.equal(await copied(page, context), link);
  assert.deepEqual(await page.$$eval(".toast--ok .toast__text", (items) => items.map((i) => i.textContent)), ["Link copied"]);

  await page.clock.runFor(1000);
  assert.equal((await read(page)).expires, "The code expires in 119 s");
  await page.clock.runFor(118500);
  assert.equal((await read(page)).expires, "The code expires in 1 s");
  await page.clock.runFor(1000);
  v = await read(page);
  assert.deepEqual([v.invite, v.qr, v.status, v.code], [false, null, "Ready to stream", ""]);
  // An invitation that arrives already expired shows nothing either; a new one draws again.
  await emit(page, stream({ invitation: { code: "123456789", key: KEY, expiresAt: at(-5000) } }));
  assert.deepEqual([(await read(page)).invite, (await read(page)).qr], [false, null]);
  await emit(page, stream({ invitation: { code: "1234567", key: KEY, expiresAt: at(300000) } }));
  v = await read(page);
  assert.deepEqual([v.code, v.qr !== null], ["123 456 7", true]);
  assert.deepEqual(errors, []);
  assert.deepEqual(csp, []);
  await context.close();
});

test("pairing link: base address, key checks, code encoding, refused clipboard", async () => {
  const cases = [
    { serviceUrl: "https://stream.tarnell.example/", code: "123456", key: KEY, link: "https://stream.tarnell.example/#code=123456&key=" + KEY64, code6: "123 456" },
    { serviceUrl: "", code: "987654321", key: KEY, link: "https://stream.tarnell.games/#code=987654321&key=" + KEY64 },
    { serviceUrl: "https://s.example/app", code: "12 3&4", key: KEY, link: "https://s.example/app/#code=12+3%264&key=" + KEY64 },
    { serviceUrl: "https://s.example", code: "123456789", key: KEY.slice(1), link: null },
    { serviceUrl: "https://s.example", code: "123456789", key: KEY.toUpperCase(), link: null },
    { serviceUrl: "https://s.example", code: "", key: KEY, link: null },
    // Too long for the QR code: no picture, but the link still copies.
    { serviceUrl: "https://s.example/" + "p".repeat(40), code: "123456789", key: KEY, link: "https://s.example/" + "p".repeat(40) + "/#code=123456789&key=" + KEY64, qr: false },
  ];
  for (const c of cases) {
    const { page, context } = await open();
    await emit(page, stream({ serviceUrl: c.serviceUrl, invitation: { code: c.code, key: c.key, expiresAt: at(60000) } }));
    const v = await read(page);
    assert.equal(v.qr !== null, c.qr ?? c.link !== null, JSON.stringify(c));
    assert.equal(await copied(page, context), c.link ?? "(nothing)", JSON.stringify(c));
    if (c.code6) assert.equal(v.code, c.code6);
    await context.close();
  }
  // A clipboard that refuses shows no toast.
  const { page, context } = await open({
    init: () => {
      Object.defineProperty(Navigator.prototype, "clipboard", { get: () => ({ writeText: () => Promise.reject(new Error("denied")) }) });
    },
  });
  await emit(page, stream({ invitation: { code: "123456789", key: KEY, expiresAt: at(60000) } }));
  await page.click("#stream-copy-link");
  await page.clock.runFor(10);
  assert.equal(await page.locator(".toast").count(), 0);
  await context.close();
});

test("status line, pair button and open-site button for each state and error kind", async () => {
  const { page, context, errors } = await open();
  const cases = [
    [{ type: "streamState", data: { configured: false, pending: [], devices: [], windows: [] } }, "Streaming is not available right now.", false, true, false],
    [stream({ busy: true }), "Working…", false, true, true],
    [stream({ serviceUrl: "http://plain.example" }), "Ready to stream", false, false, false],
    [stream({ error: "configuration" }), "Streaming is not configured for this launcher.", true, false, true],
    [stream({ error: "identity" }), "This computer could not be registered for streaming.", true, false, true],
    [stream({ error: "device_limit" }), "The number of paired phones has reached its limit (8).", true, false, true],
    [stream({ error: "request_expired" }), "The pairing code has expired. Get a new one.", true, false, true],
    [stream({ error: "invitation_expired" }), "The pairing code has expired. Get a new one.", true, false, true],
    [stream({ error: "host_failed" }), "The stream host stopped unexpectedly. Try allowing streaming again.", true, false, true],
    [stream({ error: "account_required" }), "Sign in to your master account to stream the game.", true, false, true],
    [stream({ error: "network" }), "No connection to the streaming service.", true, false, true],
    [stream({ error: "something_new" }), "No connection to the streaming service.", true, false, true],
  ];
  for (const [message, status, bad, pairDisabled, openWeb] of cases) {
    await emit(page, message);
    const v = await read(page);
    assert.deepEqual([v.status, v.statusBad, v.pairDisabled, v.openWeb], [status, bad, pairDisabled, openWeb], JSON.stringify(message.data));
  }
  await emit(page, stream());
  await page.click("#stream-pair");
  await page.click("#stream-open-web");
  assert.deepEqual(await commands(page), [{ command: "streamPair" }, { command: "open", target: "stream" }]);
  // Members of the wrong type count as absent.
  await emit(page, stream({ invitation: "x", pending: null, devices: "x", windows: [null, 5, { pid: "7" }], runtime: 3, activePid: "1", mediaReady: "yes" }));
  const odd = await read(page);
  assert.deepEqual([odd.status, odd.invite, odd.picker, odd.session, odd.disable], ["Ready to stream", false, null, null, false]);
  assert.deepEqual(errors, []);
  // A language switch renders the view in the new language.
  await emit(page, { type: "state", data: { language: "ru" } });
  assert.notEqual((await read(page)).status, "Ready to stream");
  await context.close();
});

test("waiting and paired phones: panels, buttons, device commands, busy, names as text", async () => {
  const { page, context, errors } = await open();
  const pending = [
    { id: "p1", name: "<img src=x id=injected>Pixel", confirmation: "654321", verified: true },
    { id: "p2", name: "Moto", confirmation: null, verified: false },
  ];
  const devices = [
    { id: "d1", name: "iPhone <b>15</b>", verified: true },
    { id: "d2", name: "Old tablet", verified: false },
  ];
  await emit(page, stream({ pending, devices }));
  const panels = () =>
    page.evaluate(() => ({
      live: document.getElementById("stream-pending").getAttribute("aria-live"),
      pending: [...document.querySelectorAll("#stream-pending .stream-confirm")].map((p) => ({
        title: p.querySelector("h2").textContent,
        name: p.querySelector(".stream-confirm__name").textContent,
        code: p.querySelector(".stream-confirm__code").hidden ? null : p.querySelector(".stream-confirm__code").textContent,
        help: p.querySelector(".stream-confirm__help").textContent,
        actions: [...p.querySelector(".stream-confirm__actions").children].map((e) => e.textContent + (e.disabled ? " (off)" : "")),
      })),
      devices: [...document.querySelectorAll("#stream-device-list li")].map((li) => [...li.children].map((e) => e.textContent + (e.disabled ? " (off)" : "")).join(" | ")),
      empty: !document.getElementById("stream-devices-empty").hidden,
      injected: document.querySelectorAll("#injected, #stream-body b").length,
    }));
  let v = await panels();
  assert.deepEqual(v, {
    live: "polite",
    pending: [
      { title: "Confirm the phone", name: "<img src=x id=injected>Pixel", code: "654 321", help: "Allow this phone only if you see the same name on it: <img src=x id=injected>Pixel", actions: ["Allow", "Reject"] },
      { title: "Confirm the phone", name: "Moto", code: null, help: "Allow this phone only if you see the same name on it: Moto", actions: ["Unverified device", "Reject"] },
    ],
    devices: ["iPhone <b>15</b> | Paired | Remove", "Old tablet | Pair again | Remove"],
    empty: false,
    injected: 0,
  });
  const approve = page.locator('#stream-pending [data-stream-command="streamApprove"]');
  await approve.click();
  assert.equal(await approve.isDisabled(), true, "disabled at once");
  await page.locator('#stream-pending .stream-confirm:nth-child(2) [data-stream-command="streamReject"]').click();
  await page.locator('#stream-device-list li:nth-child(2) [data-stream-command="streamRevoke"]').click();
  assert.deepEqual(await commands(page), [
    { command: "streamApprove", device: "p1" },
    { command: "streamReject", device: "p2" },
    { command: "streamRevoke", device: "d2" },
  ]);
  await emit(page, stream({ pending, devices, busy: true }));
  v = await panels();
  assert.deepEqual([v.pending[0].actions, v.devices[0]], [["Allow (off)", "Reject (off)"], "iPhone <b>15</b> | Paired | Remove (off)"]);
  await emit(page, stream());
  v = await panels();
  assert.deepEqual([v.pending, v.devices, v.empty], [[], [], true]);
  assert.equal(await page.locator("#stream-devices-empty").textContent(), "No phones paired yet.");
  assert.deepEqual(errors, []);
  await context.close();
});

test("game: window choice, game line, allow and stop, session pill", async () => {
  const { page, context } = await open();
  const paired = [{ id: "d1", name: "Pixel", verified: true }];
  const base = { mediaAvailable: true, gameRunning: true, devices: paired };
  const a = { pid: 41, parentPid: 1, title: "  Lineage II  ", account: "hero", ready: false };
  const b = { pid: 42, parentPid: 1, title: "", account: "", ready: true };
  const c = { pid: 43, parentPid: 1, title: "Second", account: "", ready: false };

  await emit(page, stream({ mediaAvailable: true, gameRunning: false, devices: paired }));
  let v = await read(page);
  assert.deepEqual([v.game, v.picker, v.enable, v.disable, v.session], ["Start the game to stream it.", null, "disabled", false, null]);
  await emit(page, stream({ ...base, mediaAvailable: false, windows: [b] }));
  assert.equal((await read(page)).game, "The stream host program is missing. Reinstall the launcher.");
  // A launched game whose window is not open yet: running, but nothing to pick.
  await emit(page, stream({ ...base }));
  v = await read(page);
  assert.deepEqual([v.game, v.enable], ["Open stream.tarnell.games on your phone to watch and play.", "disabled"]);

  // Neither window ready: the first is chosen and needs a restart.
  await emit(page, stream({ ...base, windows: [a, c] }));
  v = await read(page);
  assert.deepEqual([v.picker, v.game, v.enable], [["Lineage II (hero)*", "Second"], "Restart the game from the launcher to stream this window.", "disabled"]);
  // A ready window wins when the choice is not among the windows any more.
  await emit(page, stream({ ...base, windows: [c, b] }));
  v = await read(page);
  assert.deepEqual([v.picker, v.game, v.enable], [["Second", "Lineage II (PID 42)*"], "Open stream.tarnell.games on your phone to watch and play.", "pid 42"]);
  await page.selectOption("#stream-window", "43");
  v = await read(page);
  assert.deepEqual([v.picker[0], v.enable], ["Second*", "disabled"]);
  await page.selectOption("#stream-window", "42");
  await emit(page, stream({ ...base, windows: [c, b], devices: [{ id: "d1", name: "Pixel", verified: false }] }));
  v = await read(page);
  assert.deepEqual([v.game, v.enable], ["Pair a phone before allowing streaming.", "disabled"]);
  await emit(page, stream({ ...base, windows: [c, b] }));
  await page.click("#stream-enable");
  assert.deepEqual(await commands(page), [{ command: "streamEnable", pid: 42 }]);

  // Streaming: the picker locks on the streamed window even though 42 was chosen.
  await emit(page, stream({ ...base, windows: [c, b], mediaReady: true, activePid: 43 }));
  v = await read(page);
  assert.deepEqual([v.picker, v.pickerLocked, v.game, v.enable, v.disable, v.session], [["Second*", "Lineage II (PID 42)"], true, "Streaming is allowed", "hidden", true, "Waiting for the phone [warn]"]);
  await emit(page, stream({ ...base, windows: [c, b], mediaReady: true, activePid: 43, runtime: { online: true, session: { deviceName: "Pixel", status: "connecting" } } }));
  assert.equal((await read(page)).session, "The phone is connecting… [ok]");
  await emit(page, stream({ ...base, windows: [c, b], mediaReady: true, activePid: 43, runtime: { online: true, session: { deviceName: "Pixel", status: "streaming" } } }));
  assert.equal((await read(page)).session, "Streaming to the phone [ok]");
  await page.click("#stream-disable");
  assert.deepEqual((await commands(page)).slice(-1), [{ command: "streamDisable" }]);
  // Without windows the picker hides and the choice starts again.
  await emit(page, stream({ ...base }));
  v = await read(page);
  assert.deepEqual([v.picker, v.session, v.disable], [null, null, false]);
  await context.close();
});

test("game: why the host ended, in its own words, until streaming is allowed again", async () => {
  const { page, context, errors } = await open();
  const paired = [{ id: "d1", name: "Pixel", verified: true }];
  const base = { mediaAvailable: true, gameRunning: true, devices: paired, windows: [{ pid: 42, title: "Lineage II", account: "", ready: true }] };
  await emit(page, stream({ ...base, hostError: null }));
  assert.equal((await read(page)).hostError, null);
  await emit(page, stream({ ...base, hostError: "Zep game pipe owner mismatch" }));
  let v = await read(page);
  assert.deepEqual([v.hostError, v.enable], ["The stream host stopped: Zep game pipe owner mismatch", "pid 42"]);
  // Outside text stays text.
  await emit(page, stream({ ...base, hostError: "<img src=x id=injected>" }));
  assert.equal((await read(page)).hostError, "The stream host stopped: <img src=x id=injected>");
  assert.equal(await page.locator("#injected").count(), 0);
  // A host that failed without a word of its own.
  await emit(page, stream({ ...base, hostError: "" }));
  assert.equal((await read(page)).hostError, "The stream host stopped unexpectedly. Try allowing streaming again.");
  // The page's language around the host's own words.
  await emit(page, { type: "state", data: { language: "ru" } });
  await emit(page, stream({ ...base, hostError: "Zep game bridge unavailable" }));
  assert.equal((await read(page)).hostError, "Хост трансляции остановился: Zep game bridge unavailable");
  // A running host shows none, nor does a state without the member.
  await emit(page, stream({ ...base, hostError: "Zep game bridge unavailable", mediaReady: true, activePid: 42 }));
  assert.equal((await read(page)).hostError, null);
  await emit(page, stream({ ...base }));
  assert.equal((await read(page)).hostError, null);
  assert.deepEqual(errors, []);
  await context.close();
});

test("refresh every 3 s only while the view shows, configured and not busy", async () => {
  const { page, context } = await open();
  const refreshes = async () => (await commands(page)).filter((c) => c.command === "streamRefresh").length;
  await page.clock.runFor(9000);
  assert.equal(await refreshes(), 0, "not configured");
  await emit(page, stream());
  await page.clock.runFor(9000);
  assert.equal(await refreshes(), 3);
  await page.click('.rail__nav [data-view="home"]');
  await page.clock.runFor(9000);
  assert.equal(await refreshes(), 3, "view left");
  await page.click('.rail__nav [data-view="stream"]');
  await page.clock.runFor(9000);
  assert.equal(await refreshes(), 6, "view shown again");
  await emit(page, stream({ busy: true }));
  await page.clock.runFor(9000);
  assert.equal(await refreshes(), 6, "busy");
  await context.close();
});

test("screenshots of the streaming view in both themes", async () => {
  const dir = await screenshotDir();
  for (const theme of ["dark", "light"]) {
    for (const viewport of [{ width: 1040, height: 680 }, { width: 1280, height: 1100 }]) {
      const { page, context, errors, csp } = await open({ colorScheme: theme, viewport });
      await emit(page, stream({
        invitation: { code: "482913765", key: KEY, expiresAt: at(97000) },
        pending: [{ id: "p1", name: "Pixel 8 Pro", confirmation: "204518", verified: true }, { id: "p2", name: "Unknown phone", confirmation: null, verified: false }],
        devices: [{ id: "d1", name: "iPhone 15", verified: true }, { id: "d2", name: "Galaxy Tab S9 with a rather long device name that must wrap", verified: false }],
        windows: [{ pid: 4242, title: "Lineage II", account: "hero", ready: true }, { pid: 4343, title: "Lineage II", account: "alt", ready: false }],
        mediaAvailable: true, gameRunning: true, mediaReady: true, activePid: 4242,
        runtime: { online: true, session: { deviceName: "Pixel 8 Pro", status: "streaming" } },
      }));
      const layout = await page.evaluate(() => {
        const main = document.getElementById("main");
        const view = document.getElementById("view-stream").getBoundingClientRect();
        const over = [...document.querySelectorAll("#view-stream *")].filter((e) => e.getBoundingClientRect().right > view.right + 0.5 && e.getClientRects().length).map((e) => e.id || e.className);
        return { horizontal: main.scrollWidth > main.clientWidth, over };
      });
      assert.deepEqual(layout, { horizontal: false, over: [] }, `${theme} ${viewport.width}x${viewport.height}`);
      await page.screenshot({ path: join(dir, `stream-${theme}-${viewport.width}x${viewport.height}.png`) });
      await page.evaluate(() => (document.getElementById("main").scrollTop = 1e6));
      await page.screenshot({ path: join(dir, `stream-${theme}-${viewport.width}x${viewport.height}-end.png`) });
      assert.deepEqual(errors, []);
      assert.deepEqual(csp, []);
      await context.close();
    }
  }
});
