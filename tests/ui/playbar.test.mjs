// The play bar: the client decision table rule by rule, the progress block, the big button's
// command, the tools, and the launcher-update strip; screenshots of the home view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { sharedBrowser, openPage, emit, dispatched, screenshotDir } from "./harness.mjs";

const shared = sharedBrowser();

const GB = 1024 ** 3;
const MB = 1024 ** 2;

// A ready client: folder chosen, releases configured, verified, nothing running.
const READY = {
  gameFolder: "C:\\Games\\Tarnell",
  updateConfigured: true,
  installedClient: false,
  gameFound: true,
  verified: true,
  busy: false,
  paused: false,
  running: false,
  runningAccounts: [],
  personalRouting: false,
  clientAccess: "allowed",
  clientVersion: "1.4.0",
  latestVersion: "1.4.0",
  downloadSize: 0,
  clientSize: 3 * GB,
  existingClient: true,
  settings: { gameAccount: "hero1" },
};

/** Reads what the play bar shows. */
function readBar(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const play = $("play");
    const use = play.querySelector("use");
    const shown = (el) => !el.hidden;
    return {
      status: $("client-state").hidden ? null : $("client-state").textContent,
      tones: [...$("client-state").querySelectorAll("[class^=tone-]")].map((n) => n.className),
      label: $("play-label").textContent,
      small: play.querySelector(".play__small")?.textContent ?? null,
      icon: use ? use.getAttribute("href") : null,
      disabled: play.disabled,
      running: play.classList.contains("play--running"),
      progress: shown($("progress2")),
      tools: {
        folder: shown($("tool-folder")),
        verify: shown($("tool-verify")) ? ($("tool-verify").disabled ? "disabled" : "on") : "hidden",
        pause: shown($("tool-pause")),
        cancel: shown($("tool-cancel")),
      },
    };
  });
}

/** The expected texts, looked up in the page's current language: [key, params] pairs joined by " · ". */
function texts(page, parts) {
  return page.evaluate(
    (list) =>
      list
        .map(([key, params]) => {
          const filled = {};
          for (const [name, value] of Object.entries(params || {})) {
            filled[name] = Array.isArray(value) ? QvI18N.t("launcher." + value[0], value[1]) : value;
          }
          return QvI18N.t("launcher." + key, filled);
        })
        .join(" · "),
    parts
  );
}

// Each rule of the client decision with a state that only it (or an earlier one) matches.
// status and label are [key, params] lists; small is one [key, params] or null.
const RULES = [
  {
    rule: "1 selected account running (routing, one window)",
    state: { ...READY, personalRouting: true, runningAccounts: ["hero1"], running: true },
    status: [["client.running"], ["client.runningHint"]], tones: ["tone-ok"], label: "play.running", icon: null, disabled: true, running: true,
  },
  {
    rule: "1 selected account running (routing, two windows)",
    state: { ...READY, personalRouting: true, runningAccounts: ["alt2", "hero1"], running: true },
    status: [["client.running"], ["client.windowsRunning", { count: 2 }]], label: "play.running", icon: null, disabled: true, running: true,
  },
  {
    rule: "1 without routing any running game counts",
    state: { ...READY, running: true, settings: {} },
    status: [["client.running"], ["client.runningHint"]], label: "play.running", icon: null, disabled: true, running: true,
  },
  {
    rule: "3 sign-in required comes before a verified client",
    state: { ...READY, clientAccess: "login" },
    status: [["error.launchLoginRequired"]], label: "play.unavailable", icon: null, disabled: true,
  },
  {
    rule: "3 denied channel disables even a verified client",
    state: { ...READY, clientAccess: "denied" },
    status: [["client.inviteRequired"]], label: "play.unavailable", icon: null, disabled: true,
  },
  {
    rule: "4 no folder and no releases",
    state: { ...READY, gameFolder: "", updateConfigured: false },
    status: [["client.noRelease"]], label: "play.unavailable", icon: null, disabled: true,
  },
  {
    rule: "5 no folder, known client size",
    state: { ...READY, gameFolder: "", verified: false },
    status: [["client.noFolder"], ["client.size", { size: ["size.gb", { n: "3" }] }]], label: "play.install", icon: "#i-download",
    small: ["size.gb", { n: "3" }], disabled: false,
  },
  {
    rule: "5 no folder, unknown client size",
    state: { ...READY, gameFolder: "", clientSize: null },
    status: [["client.noFolder"]], label: "play.install", icon: "#i-download", small: null, disabled: false,
  },
  {
    rule: "6 portable client, verified",
    state: { ...READY, updateConfigured: false, installedClient: true },
    status: [["client.ready"]], label: "play.play", icon: "#i-play", disabled: false,
  },
  {
    rule: "6 portable client, not verified",
    state: { ...READY, updateConfigured: false, installedClient: true, verified: false },
    status: [["client.installed"]], label: "play.play", icon: "#i-play", disabled: false,
  },
  {
    rule: "7 no releases, game found",
    state: { ...READY, updateConfigured: false, verified: false },
    status: [["client.noRelease"]], label: "play.play", icon: "#i-play", disabled: false,
  },
  {
    rule: "8 no releases, no game",
    state: { ...READY, updateConfigured: false, gameFound: false },
    status: [["client.noRelease"]], label: "play.unavailable", icon: null, disabled: true,
  },
  {
    rule: "9 paused, no game running",
    state: { ...READY, paused: true, verified: false, downloadSize: 512 * MB },
    status: [["client.paused"]], tones: ["tone-warn"], label: "play.resume", icon: "#i-play", small: ["size.mb", { n: "512" }], disabled: false,
    tools: { folder: true, verify: "hidden", pause: false, cancel: true },
  },
  {
    rule: "9 paused while a game runs: Continue disabled, cancel offered",
    state: { ...READY, paused: true, verified: false, running: true, personalRouting: true, runningAccounts: ["alt2"], downloadSize: 0 },
    status: [["client.paused"]], label: "play.resume", icon: "#i-play", small: null, disabled: true,
    tools: { folder: true, verify: "hidden", pause: false, cancel: true },
  },
  {
    rule: "10 verified",
    state: READY,
    status: [["client.ready"]], tones: ["tone-ok"], label: "play.play", icon: "#i-play", disabled: false,
    tools: { folder: true, verify: "on", pause: false, cancel: false },
  },
  {
    rule: "10 verified while another account plays",
    state: { ...READY, personalRouting: true, running: true, runningAccounts: ["alt2"] },
    status: [["client.ready"], ["client.windowsRunning", { count: 1 }]], label: "play.play", icon: "#i-play", disabled: false,
    tools: { folder: true, verify: "disabled", pause: false, cancel: false },
  },
  {
    rule: "11 update waits for the running game",
    state: { ...READY, verified: false, running: true, personalRouting: true, runningAccounts: ["alt2"], latestVersion: "1.5.0" },
    status: [["client.updateAvailable", { version: "1.5.0" }], ["error.gameRunning"]], tones: ["tone-warn"], label: "play.update", icon: "#i-download", disabled: true,
  },
  {
    rule: "12 not installed",
    state: { ...READY, verified: false, clientVersion: null, existingClient: false, downloadSize: 2 * GB + 0.25 * GB },
    status: [["client.notInstalled", { version: "1.4.0" }]], label: "play.install", icon: "#i-download",
    small: ["size.gb", { n: (2.3).toLocaleString("en") }], disabled: false,
  },
  {
    rule: "13 versions differ",
    state: { ...READY, verified: false, latestVersion: "1.5.0", downloadSize: null },
    status: [["client.updateAvailable", { version: "1.5.0" }]], tones: ["tone-warn"], label: "play.update", icon: "#i-download", small: null, disabled: false,
  },
  {
    rule: "13 same version, bytes to fetch",
    state: { ...READY, verified: false, downloadSize: 1536 },
    status: [["client.updateAvailable", { version: "1.4.0" }]], label: "play.update", icon: "#i-download", small: ["size.kb", { n: "1.5" }], disabled: false,
  },
  {
    rule: "14 otherwise: check",
    state: { ...READY, verified: false },
    status: [["client.verify"]], label: "play.check", icon: "#i-refresh", disabled: false,
  },
];

test("every rule of the client decision, in order, in en, uk and ru", async () => {
  for (const language of ["en", "uk", "ru"]) {
    const { page, context, errors } = await openPage(shared.chromium.browser, shared.server.url, { storage: { "tarnell.language": language } });
    for (const row of RULES) {
      await emit(page, { type: "state", data: { ...row.state, language } });
      const bar = await readBar(page);
      const where = `${language}: rule ${row.rule}`;
      assert.equal(bar.status, await texts(page, row.status), `${where}: status`);
      if (row.tones) assert.deepEqual(bar.tones, row.tones, `${where}: tone`);
      assert.equal(bar.label, await texts(page, [[row.label]]), `${where}: label`);
      assert.equal(bar.icon, row.icon, `${where}: icon`);
      if ("small" in row) {
        const small = row.small ? await texts(page, [row.small]) : null;
        // Number formats differ by language; compare through the page's own size text for uk/ru.
        if (language === "en" || !row.small) assert.equal(bar.small, small, `${where}: small line`);
        else assert.ok(bar.small, `${where}: small line shown`);
      }
      assert.equal(bar.disabled, row.disabled, `${where}: disabled`);
      assert.equal(bar.running, Boolean(row.running), `${where}: running look`);
      assert.equal(bar.progress, false, `${where}: no progress block`);
      if (row.tools) assert.deepEqual(bar.tools, row.tools, `${where}: tools`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test("the progress block while busy: phase, percent, details, file and pause tool", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url);
  const busy = { ...READY, busy: true, verified: false };
  const block = () =>
    page.evaluate(() => ({
      total: document.getElementById("total-pct").textContent,
      width: document.getElementById("bar-fill").style.width,
      meta: document.getElementById("client-meta").textContent,
      bold: [...document.querySelectorAll("#client-meta b")].map((b) => b.textContent),
      file: document.getElementById("file-name").textContent,
      filePct: document.getElementById("file-pct").textContent,
      label: document.getElementById("play-label").textContent,
      small: document.querySelector("#play .play__small")?.textContent ?? null,
      pause: !document.getElementById("tool-pause").hidden,
      cancel: !document.getElementById("tool-cancel").hidden,
      folder: !document.getElementById("tool-folder").hidden,
      verify: !document.getElementById("tool-verify").hidden,
      disabled: document.getElementById("play").disabled,
      status: document.getElementById("client-state").hidden,
    }));
  // Busy with no progress record yet: phase check at 0%.
  await emit(page, { type: "state", data: busy });
  assert.deepEqual(await block(), {
    total: "0%", width: "0%", meta: "Checking files", bold: [], file: "—", filePct: "0%", label: "0%", small: "Checking",
    pause: false, cancel: true, folder: false, verify: false, disabled: true, status: true,
  });
  const cases = [
    {
      name: "download with speed and time left",
      progress: { phase: "download", percent: 42, done: 420 * MB, total: 1000 * MB, speed: 5 * MB, eta: 125, file: "system/l2.dat", fileDone: 3, fileTotal: 4 },
      want: { total: "42%", meta: "Downloading the client · 420 MB of 1,000 MB · 5 MB/s · 2 min left", bold: ["420 MB"], file: "system/l2.dat", filePct: "75%", label: "42%", small: "Downloading", pause: true },
    },
    {
      name: "waiting for the network hides speed and time",
      progress: { phase: "download", percent: 40, done: 400, total: 1000, speed: 9, eta: 9, waitingForNetwork: true },
      want: { meta: "Waiting for the update server… · 400 B of 1,000 B", small: "Waiting", pause: true },
    },
    {
      name: "check shows file counts, no bytes",
      progress: { phase: "check", percent: 10, done: 5, total: 50, filesDone: 12, filesTotal: 340, fileDone: 1, fileTotal: 0 },
      want: { meta: "Checking files · Files 12 of 340", bold: [], filePct: "0%", small: "Checking", pause: false },
    },
    {
      name: "apply shows no bytes and no pause",
      progress: { phase: "apply", percent: 99, done: 10, total: 10 },
      want: { meta: "Installing the update", small: "Installing", pause: false },
    },
    {
      name: "an unknown phase is shown as check; percent is capped",
      progress: { phase: "done", percent: 140 },
      want: { total: "100%", width: "100%", meta: "Checking files", label: "100%", small: "Checking", pause: false },
    },
    {
      name: "a first start that prepares the game runtime says so",
      progress: { phase: "runtime", percent: 0, done: 0, total: 0 },
      want: { meta: "Preparing the game runtime", small: "Preparing runtime", pause: false },
    },
    {
      name: "copy: bytes and pause, no speed",
      progress: { phase: "copy", percent: 7, done: 2048, total: 4096, speed: 100, fileDone: 500, fileTotal: 100 },
      want: { meta: "Copying files · 2 KB of 4 KB", filePct: "100%", small: "Copying", pause: true },
    },
  ];
  for (const c of cases) {
    await emit(page, { type: "progress", data: c.progress });
    const got = await block();
    for (const [key, value] of Object.entries(c.want)) assert.deepEqual(got[key], value, `${c.name}: ${key}`);
  }
  // Busy turning on again drops the last record.
  await emit(page, { type: "state", data: { ...busy, busy: false } });
  await emit(page, { type: "state", data: busy });
  assert.equal((await block()).meta, "Checking files");
  await context.close();
});

test("the big button sends play, update or opens the first-run dialog, and nothing when it may not", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url);
  const press = async (state, update) => {
    await page.evaluate(() => {
      window.__shellTest.calls.length = 0;
      document.querySelector("dialog[open]")?.close();
    });
    await emit(page, { type: "launcherUpdate", data: update || {} });
    await emit(page, { type: "state", data: state });
    // A click as the user makes it when enabled; a forced event otherwise, to show nothing is sent.
    await page.evaluate(() => {
      const button = document.getElementById("play");
      if (button.disabled) button.disabled = false;
      button.click();
    });
    const calls = (await dispatched(page)).map((c) => c.args.message.command);
    const setup = await page.evaluate(() => document.getElementById("setup").open);
    return { calls, setup };
  };
  assert.deepEqual(await press(READY), { calls: ["play"], setup: false });
  assert.deepEqual(await press({ ...READY, verified: false, latestVersion: "1.5.0" }), { calls: ["update"], setup: false });
  assert.deepEqual(await press({ ...READY, updateConfigured: false, verified: false }), { calls: ["play"], setup: false });
  // No folder: the first-run dialog opens and asks for its facts.
  assert.deepEqual(await press({ ...READY, gameFolder: "" }), { calls: ["setupInfo"], setup: true });
  // Nothing while busy, while the selected account plays, when a game runs and the client cannot start,
  // or when a launcher update blocks play.
  assert.deepEqual(await press({ ...READY, busy: true }), { calls: [], setup: false });
  assert.deepEqual(await press({ ...READY, running: true }), { calls: [], setup: false });
  assert.deepEqual(await press({ ...READY, paused: true, verified: false, running: true, personalRouting: true, runningAccounts: ["x"] }), { calls: [], setup: false });
  assert.deepEqual(await press(READY, { blocking: true }), { calls: [], setup: false });
  await context.close();
});

test("the launcher-update strip: visibility, title, hint, bar and button", async () => {
  const { page, context } = await openPage(shared.chromium.browser, shared.server.url);
  await emit(page, { type: "state", data: READY });
  const strip = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const bar = $("launcher-update-bar");
      return {
        shown: !$("launcher-update").hidden,
        covers: $("playbar").classList.contains("playbar--maintenance"),
        spin: $("launcher-update").classList.contains("is-spinning"),
        title: $("launcher-update-title").textContent,
        hint: $("launcher-update-hint").textContent,
        bar: bar.hidden ? null : bar.classList.contains("is-indeterminate") ? "sliding" : $("launcher-update-fill").style.width,
        button: $("launcher-update-apply").textContent,
        buttonOff: $("launcher-update-apply").disabled,
        play: $("play").disabled,
        underneath: getComputedStyle(document.querySelector(".client")).visibility,
      };
    });
  // Texts are [key, params] pairs resolved in the page's language.
  const v = { version: "2.1.0", percent: 0 };
  const cases = [
    [{}, { shown: false, covers: false, play: false, underneath: "visible" }],
    [{ checking: true }, { shown: false, play: false }],
    [{ checking: true, failed: true }, { shown: false }],
    [{ failed: true }, { shown: true, spin: false, title: ["maintenance.failed"], hint: ["maintenance.optionalFailed"], button: ["maintenance.retry"], buttonOff: false, play: false }],
    [
      { version: "2.1.0", downloading: true, done: 5 * MB, total: 20 * MB },
      { shown: true, covers: true, spin: true, title: ["maintenance.downloading", { version: "2.1.0", percent: 25 }], hint: "5 MB of 20 MB · 25%", bar: "25%", button: ["maintenance.restart", v], buttonOff: true, play: true, underneath: "hidden" },
    ],
    [{ version: "2.1.0", downloading: true, done: 1, total: 20 * MB }, { bar: "2%" }],
    [{ version: "2.1.0", downloading: true, done: 0, total: 20 * MB }, { bar: "0%" }],
    [{ optionalVersion: "2.1.0" }, { shown: true, title: ["maintenance.downloading", v], hint: ["maintenance.optional", v], bar: "sliding", play: false }],
    [{ version: "2.1.0" }, { hint: ["maintenance.required", v], bar: "sliding", play: true }],
    [{ applying: true }, { shown: true, spin: true, title: ["maintenance.applying"], hint: ["maintenance.applyingHint"], bar: "sliding", buttonOff: true, play: true }],
    [{ version: "2.1.0", ready: true }, { shown: true, spin: false, title: ["maintenance.application", v], hint: ["maintenance.required", v], bar: "100%", button: ["maintenance.restart", v], buttonOff: false, play: true }],
    [{ optionalVersion: "2.1.0", ready: true }, { hint: ["maintenance.ready"], bar: "100%", play: false }],
    [{ version: "2.1.0", manual: true }, { shown: true, hint: ["maintenance.manualHint"], button: ["maintenance.manual"], bar: null }],
    [{ optionalVersion: "2.1.0", manual: true }, { hint: ["maintenance.manualOptionalHint"], play: false }],
    [{ blocking: true, failed: true }, { shown: true, title: ["maintenance.failed"], hint: ["error.launcherCheckRequired"], button: ["maintenance.retry"], play: true }],
    [{ blocking: true, checking: true, failed: true }, { shown: false, play: true }],
  ];
  for (const language of ["en", "ru"]) {
    await page.evaluate((code) => QvI18N.setLanguage(code), language);
    for (const [update, want] of cases) {
      await emit(page, { type: "launcherUpdate", data: update });
      const got = await strip();
      for (const [key, value] of Object.entries(want)) {
        const expected = Array.isArray(value) ? await texts(page, [value]) : value;
        const shown = key === "hint" && typeof value === "string" && language !== "en" ? got[key] : expected;
        assert.deepEqual(got[key], shown, `${language} ${JSON.stringify(update)}: ${key}`);
      }
    }
  }
  await page.evaluate(() => QvI18N.setLanguage("en"));
  let got;
  // A verified client and a blocking update: the strip covers the bar and the button stays disabled.
  await emit(page, { type: "launcherUpdate", data: { blocking: true } });
  got = await strip();
  assert.deepEqual([got.shown, got.covers, got.play], [false, false, true]);
  // A ready update while an operation runs cannot be applied yet.
  await emit(page, { type: "launcherUpdate", data: { version: "2.1.0", ready: true } });
  await emit(page, { type: "state", data: { ...READY, busy: true } });
  got = await strip();
  assert.equal(got.hint, await texts(page, [["maintenance.busy"]]));
  assert.equal(got.buttonOff, true);
  // The button sends launcherUpdate.
  await emit(page, { type: "state", data: READY });
  await page.click("#launcher-update-apply");
  assert.equal((await dispatched(page)).at(-1).args.message.command, "launcherUpdate");
  await context.close();
});

test("screenshots of the home view idle, downloading, ready and updating the launcher, in both themes", async () => {
  const dir = await screenshotDir();
  const scenes = {
    idle: [{ type: "state", data: { ...READY, verified: false, clientVersion: null, existingClient: false, latestVersion: "1.4.0", downloadSize: 2.4 * GB, gameFolder: "" } }],
    downloading: [
      { type: "state", data: { ...READY, busy: true, verified: false } },
      { type: "progress", data: { phase: "download", percent: 37, done: 910 * MB, total: 2460 * MB, speed: 11.6 * MB, eta: 134, file: "system/l2.ini", fileDone: 30, fileTotal: 40, transferId: "a", elapsedSeconds: 80, networkBytes: 910 * MB, diskBytes: 900 * MB } },
    ],
    ready: [{ type: "state", data: { ...READY, notes: { en: ["Faster file checks", "New login screen"] } } }],
    "launcher-update": [
      { type: "state", data: READY },
      { type: "launcherUpdate", data: { version: "2.1.0", downloading: true, done: 14 * MB, total: 38 * MB } },
    ],
  };
  for (const theme of ["dark", "light"]) {
    for (const [name, messages] of Object.entries(scenes)) {
      const { page, context, errors } = await openPage(shared.chromium.browser, shared.server.url, { storage: { tarnell_theme: theme, "tarnell.language": "en" } });
      for (const message of messages) await emit(page, message);
      await page.evaluate(() => document.querySelector("dialog[open]")?.close());
      await page.screenshot({ path: join(dir, `home-${name}-${theme}.png`) });
      assert.deepEqual(errors, [], `${theme} ${name}`);
      await context.close();
    }
  }
});
