// Download details: samples of the transfer counters, the step charts and their scale, the
// current speed, the figures, status and pause button of the dialog, under a fake page clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { sharedBrowser, openPage, emit, dispatched, screenshotDir } from "./harness.mjs";

const shared = sharedBrowser();

const BUSY = { gameFolder: "C:\\Games\\Tarnell", updateConfigured: true, busy: true, verified: false, settings: {} };
const record = (t, network, disk, extra = {}) => ({
  phase: "download", transferId: "t1", elapsedSeconds: t, networkBytes: network, diskBytes: disk ?? network,
  downloadDone: network, downloadTotal: 10000, percent: 1, ...extra,
});

async function open(language = "en", theme = "dark") {
  const opened = await openPage(shared.chromium.browser, shared.server.url, {
    clock: new Date("2026-05-01T10:00:00Z"),
    storage: { "tarnell.language": language, tarnell_theme: theme },
  });
  await emit(opened.page, { type: "state", data: BUSY });
  return opened;
}

function dialog(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $("downloads").open,
      network: $("downloads-network").querySelector(".chart__line").getAttribute("d"),
      networkArea: $("downloads-network").querySelector(".chart__area").getAttribute("d"),
      disk: $("downloads-disk").querySelector(".chart__line").getAttribute("d"),
      top: $("downloads-network-top").textContent,
      speed: $("downloads-network-speed").textContent,
      diskSpeed: $("downloads-disk-speed").textContent,
      empty: $("downloads-empty").hidden ? null : $("downloads-empty").textContent,
      status: $("downloads-status").textContent,
      received: [$("downloads-received").textContent, $("downloads-received-sub").textContent],
      remaining: [$("downloads-remaining").textContent, $("downloads-remaining-sub").textContent],
      peak: [$("downloads-peak").textContent, $("downloads-peak-sub").textContent],
      written: [$("downloads-written").textContent, $("downloads-written-sub").textContent],
      ago: $("downloads-ago").textContent,
      cursor: $("downloads-cursor").textContent,
      cursorLine: (() => {
        const line = $("downloads-network").querySelector(".chart__cursor");
        return line.style.display === "none" ? null : line.getAttribute("x1");
      })(),
      file: $("downloads-file").textContent,
      files: $("downloads-files").textContent,
      error: $("downloads-error").hidden ? null : $("downloads-error").textContent,
      errorLook: $("downloads").classList.contains("has-error"),
      button: $("downloads-pause").textContent,
      buttonOff: $("downloads-pause").disabled,
      history: !$("download-history").hidden,
    };
  });
}

const progress = (page, data) => emit(page, { type: "progress", data });

test("samples: one per half-second, counters that go back are ignored, a new transfer starts afresh", async () => {
  const { page, context, errors } = await open();
  assert.equal((await dialog(page)).history, true, "the chart button shows while busy");
  await page.click("#download-details-open");
  let got = await dialog(page);
  assert.deepEqual([got.open, got.network, got.empty], [true, "", "No activity yet"]);
  // Three records within one half-second leave one sample: one interval from the zero sample.
  await progress(page, record(1.1, 1000, 500));
  await progress(page, record(1.2, 2000, 1000));
  await progress(page, record(1.4, 2800, 1400));
  got = await dialog(page);
  // x(0) = 680 * (0 - 1.4 + 60) / 60; rate 2000 B/s gives a 3000 B/s top: y = 94 - 2000 / 3000 * 91.
  assert.equal(got.network, "M664.13 33.33 L680.00 33.33");
  assert.equal(got.networkArea, "M664.13 95 L664.13 33.33 L680.00 33.33 L680.00 95 Z");
  // Disk: 1000 B/s against the 1024 B/s floor: top 2000, y = 94 - 1000 / 2000 * 91.
  assert.equal(got.disk, "M664.13 48.50 L680.00 48.50", "the disk chart has its own scale");
  assert.equal(got.top, "2.9 KB/s");
  assert.equal(got.empty, null);
  assert.deepEqual(got.received, ["2.7 KB", "2.7 KB of 9.8 KB"]);
  assert.deepEqual(got.remaining[0], "7 KB");
  assert.deepEqual(got.peak, ["2 KB/s", "Average 2 KB/s"]);
  assert.deepEqual(got.written, ["1.4 KB", "Elapsed 0:01"]);
  // A record whose disk counter went down is ignored: nothing changes.
  await progress(page, record(2.5, 5000, 1000));
  assert.equal((await dialog(page)).network, got.network);
  // The next half-second appends a step; the line joins the steps.
  await progress(page, record(2.5, 2800 + 1100, 1400 + 1100));
  got = await dialog(page);
  assert.equal(got.network, "M651.67 33.33 L667.53 33.33 L667.53 63.67 L680.00 63.67", "two steps");
  // A new transfer empties the charts.
  await progress(page, record(0.2, 10, 10, { transferId: "t2" }));
  got = await dialog(page);
  assert.match(got.network, /^M677\.73 91\.7\d L680\.00 91\.7\d$/, "one interval from the new zero sample");
  assert.deepEqual(errors, []);
  await context.close();
});

test("the scale: a 500 B/s stream tops out at 2 KB/s; the current speed and a stalled transfer", async () => {
  const { page, context } = await open();
  await page.click("#download-history");
  for (let t = 1; t <= 10; t += 1) await progress(page, record(t, 500 * t));
  let got = await dialog(page);
  assert.equal(got.top, "2 KB/s");
  assert.equal(got.speed, "500 B/s");
  // Two seconds of silence: the newest sample at least 3 s older than now (12 s) is the one at
  // 9 s, so the speed is (5000 - 4500) / 3 s.
  await page.clock.runFor(2000);
  got = await dialog(page);
  assert.equal(got.speed, "167 B/s");
  // The stalled transfer: its line drops to 0 at the current time while the axis moves on.
  assert.match(got.network, /L657\.33 94\.00 L680\.00 94\.00$/);
  await page.clock.runFor(10000);
  got = await dialog(page);
  assert.match(got.network, /L544\.00 94\.00 L680\.00 94\.00$/);
  // With no sample at least 3 s old the speed is measured from the first sample.
  await progress(page, record(0.5, 400, 400, { transferId: "t3" }));
  await page.clock.runFor(1000);
  got = await dialog(page);
  assert.equal(got.speed, "267 B/s", "400 B over the 1.5 s since the zero sample");
  // Waiting for the network reads 0 for the network only.
  await progress(page, record(0.9, 800, 800, { transferId: "t3", waitingForNetwork: true }));
  got = await dialog(page);
  assert.deepEqual([got.speed, got.status], ["0 B/s", "Waiting for the update server…"]);
  assert.notEqual(got.diskSpeed, "0 B/s");
  await context.close();
});

test("status, error, cancel and the pause button", async () => {
  const { page, context } = await open();
  await page.click("#download-history");
  await progress(page, record(1, 1000, 1000, { file: "system/l2.ini", filesDone: 3, filesTotal: 9, eta: 70 }));
  let got = await dialog(page);
  assert.deepEqual([got.status, got.file, got.files, got.remaining[1]], ["Downloading the client", "system/l2.ini", "Files 3 of 9", "1 min left"]);
  assert.deepEqual([got.button, got.buttonOff], ["Pause", false]);
  await page.evaluate(() => (window.__shellTest.calls.length = 0));
  await page.click("#downloads-pause");
  assert.equal((await dialog(page)).buttonOff, true, "pending after a press");
  await progress(page, record(1.6, 1100));
  assert.equal((await dialog(page)).buttonOff, true, "still pending: no state yet");
  // A bad notice while open is kept inside the dialog.
  await emit(page, { type: "notice", data: { key: "error.network", level: "bad" } });
  await emit(page, { type: "state", data: { ...BUSY, busy: false, paused: true } });
  got = await dialog(page);
  assert.deepEqual([got.status, got.errorLook], ["Stopped", true]);
  assert.match(got.error, /No connection/);
  // Paused and idle: the button resumes with update.
  assert.deepEqual([got.button, got.buttonOff], ["Continue", false]);
  await page.click("#downloads-pause");
  assert.deepEqual((await dispatched(page)).map((c) => c.args.message.command), ["pause", "update"]);
  // A game running keeps it from resuming.
  await emit(page, { type: "state", data: { ...BUSY, busy: false, paused: true, running: true } });
  assert.deepEqual([(await dialog(page)).button, (await dialog(page)).buttonOff], ["Pause", true]);
  // The charts keep the time frozen once the transfer stopped.
  const frozen = (await dialog(page)).network;
  await page.clock.runFor(5000);
  assert.equal((await dialog(page)).network, frozen);
  // Changing the game folder resets everything and closes the dialog.
  await emit(page, { type: "state", data: { ...BUSY, busy: false, gameFolder: "D:\\Other" } });
  got = await dialog(page);
  assert.deepEqual([got.open, got.history], [false, false]);
  await context.close();
});

test("finished, checked and cancelled read as such; a check without a transfer explains the empty chart", async () => {
  const { page, context } = await open();
  await progress(page, { phase: "check", transferId: "", filesDone: 4, filesTotal: 40, percent: 10 });
  await page.click("#download-details-open");
  let got = await dialog(page);
  assert.deepEqual([got.status, got.empty], ["Checking files", "Files are being checked; nothing is downloaded during this step."]);
  await emit(page, { type: "state", data: { ...BUSY, busy: false, verified: true } });
  got = await dialog(page);
  assert.deepEqual([got.status, got.files], ["Checked 40 of 40", "Files 40 of 40"]);
  await page.evaluate(() => document.getElementById("downloads").close());
  // A download that completes reads finished; one cancelled while busy reads stopped.
  await emit(page, { type: "state", data: BUSY });
  await progress(page, record(1, 1000));
  await page.click("#download-history");
  await emit(page, { type: "state", data: { ...BUSY, busy: false, verified: true } });
  assert.equal((await dialog(page)).status, "Finished");
  await emit(page, { type: "state", data: BUSY });
  await progress(page, record(1, 1000));
  await emit(page, { type: "notice", data: { key: "notice.cancelled", level: "info" } });
  await emit(page, { type: "state", data: { ...BUSY, busy: false, verified: true } });
  assert.equal((await dialog(page)).status, "Stopped");
  await context.close();
});

test("range, cursor and keys; the dialog opens only when no other is open and gives the focus back", async () => {
  const { page, context } = await open();
  for (let t = 1; t <= 30; t += 1) await progress(page, record(t, 1000 * t, 500 * t));
  await emit(page, { type: "state", data: { ...BUSY, busy: false, paused: true } });
  await page.evaluate(() => document.getElementById("mode-dialog").showModal());
  await page.evaluate(() => document.getElementById("download-history").click());
  assert.equal((await dialog(page)).open, false, "another dialog is open");
  await page.evaluate(() => document.getElementById("mode-dialog").close());
  await page.click("#download-history");
  let got = await dialog(page);
  assert.deepEqual([got.ago, got.cursor, got.cursorLine], ["1 min ago", "", null]);
  await page.focus(".downloads__charts");
  await page.keyboard.press("End");
  got = await dialog(page);
  assert.deepEqual([got.cursorLine, got.cursor], ["680.00", "0:30 · Network 1,000 B/s · Disk 500 B/s"]);
  await page.keyboard.press("ArrowLeft");
  got = await dialog(page);
  assert.equal(got.cursorLine, "668.67");
  assert.equal(got.cursor, "0:29 · Network 1,000 B/s · Disk 500 B/s");
  // Before the first sample nothing is inspected.
  await page.keyboard.press("Home");
  got = await dialog(page);
  assert.deepEqual([got.cursorLine, got.cursor], ["0.00", ""]);
  // The pointer sets the cursor; leaving clears it.
  const box = await page.locator("#downloads-network").boundingBox();
  await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2);
  assert.equal((await dialog(page)).cursorLine, "510.00");
  await page.mouse.move(box.x + box.width / 2, box.y - 200);
  assert.equal((await dialog(page)).cursorLine, null);
  // Five minutes: the axis and the scale of time change, the cursor is cleared.
  await page.keyboard.press("End");
  await page.click('[data-download-range="300"]');
  got = await dialog(page);
  assert.deepEqual([got.ago, got.cursorLine], ["5 min ago", null]);
  assert.match(got.network, /^M612\.00 /);
  assert.equal(await page.evaluate(() => document.querySelector('[data-download-range="300"]').getAttribute("aria-checked")), "true");
  // Closing gives the focus back to the chart button while the progress block is hidden.
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.id), "download-history");
  await context.close();
});

test("the dialog in en, uk and ru and both themes, captured", async () => {
  const dir = await screenshotDir();
  for (const [language, theme] of [["en", "dark"], ["uk", "light"], ["ru", "dark"], ["ru", "light"]]) {
    const { page, context, errors } = await open(language, theme);
    for (let t = 1; t <= 40; t += 1) {
      const network = Math.round(1200000 * t + 400000 * Math.sin(t / 3));
      await progress(page, record(t, network, Math.round(network * 0.9), { downloadTotal: 200000000, eta: 400, file: "system/l2.dat", filesDone: t, filesTotal: 120 }));
    }
    await page.click("#download-history");
    const got = await dialog(page);
    const expected = await page.evaluate(() => ({
      ago: QvI18N.t("launcher.downloads.ago", { time: QvI18N.t("launcher.time.m", { n: 1 }) }),
      status: QvI18N.t("launcher.phase.download"),
    }));
    assert.deepEqual([got.ago, got.status], [expected.ago, expected.status], language);
    assert.ok(got.top && !got.top.includes("{"), `${language}: scale label ${got.top}`);
    const overflow = await page.evaluate(() =>
      [...document.querySelectorAll("#downloads .figure__value, #downloads .figure__sub, #downloads .chart__caption span")]
        .filter((n) => n.scrollWidth > n.clientWidth + 1)
        .map((n) => n.id || n.className)
    );
    assert.deepEqual(overflow, [], `${language}: texts fit`);
    await page.screenshot({ path: join(dir, `downloads-${language}-${theme}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  }
});
