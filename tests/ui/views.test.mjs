// The views and dialogs: server card and news from the site content, the article dialog and the
// start-up notice, the account chip and the game accounts, the settings view and the theme, the
// first-run and mode dialogs; keyboard use; screenshots of each in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { sharedBrowser, openPage, emit, dispatched, screenshotDir } from "./harness.mjs";

const shared = sharedBrowser();
const GB = 1024 ** 3;
const SITE = "https://tarnell.example";

function content({ servers, news, locales, notice } = {}) {
  return {
    siteUrl: SITE,
    payload: {
      settings: { servers: servers ?? [{ name: "Tarnell", rates: "x10", openingLabels: { en: "May 1", ru: "1 мая" } }], rates: "x10", year: 2026 },
      locales: locales ?? {
        en: { messages: { "news.a.title": "Opening day {rates}", "news.a.date": "Apr 1", "news.a.excerpt": "Soon", "news.a.body1": "First", "news.a.body2": "<b>Second</b>",
          "news.b.title": "Patch", "news.c.title": "Event", "news.cross.title": "Cross", "news.plain.title": "Plain" } },
        ru: { messages: { "news.a.title": "День открытия" } },
      },
      news: news ?? [
        { id: "a", category: "announce", image: "/img/a.jpg", bodyCount: 2 },
        { id: "b", category: "update", image: "https://tarnell.example/b.jpg" },
        { id: "c", category: "event" },
        { id: "cross", image: "https://other.example/x.jpg" },
        { id: "plain", image: "http://tarnell.example/x.jpg" },
        { id: "untitled" },
      ],
      ...(notice ? { launcherNotice: notice } : {}),
    },
  };
}

const commands = async (page) => (await dispatched(page)).map((c) => c.args.message).filter((c) => c && c.command !== "ready" && c.command !== "diagnostic");

async function open(options = {}) {
  const opened = await openPage(shared.chromium.browser, shared.server.url, options);
  return opened;
}

test("server card: names, rates, states, player count, server switch", async () => {
  const { page, context } = await open();
  const card = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        name: $("server-name").textContent, pill: $("pill-name").textContent, pillStatus: $("pill-status").textContent,
        state: $("server-state").textContent, online: $("server-online-row").hidden ? null : $("server-online").textContent,
        opening: $("server-opening").textContent, rates: $("server-rates").textContent, eyebrow: $("hero-eyebrow").textContent,
        hero: $("hero-text").textContent, switch: $("server-switch").hidden ? null : [...$("server-switch").children].map((b) => b.textContent + (b.getAttribute("aria-pressed") === "true" ? "*" : "")),
      };
    });
  let c = await card();
  assert.deepEqual([c.name, c.state, c.opening, c.hero, c.switch], ["Tarnell", "Preparing to open", "To be announced", "Opening date to be announced", null]);
  await emit(page, { type: "content", data: content() });
  await emit(page, { type: "serverStatus", data: { state: "online", online: 12345 } });
  c = await card();
  assert.deepEqual(c, { name: "Tarnell x10", pill: "Tarnell x10", pillStatus: "12345 players", state: "Online", online: "12,345 players", opening: "May 1",
    rates: "Rates x10", eyebrow: "Lineage 2 Tarnell · x10", hero: "The server is online", switch: null });
  await emit(page, { type: "serverStatus", data: { state: "online" } });
  c = await card();
  assert.deepEqual([c.online, c.pillStatus], [null, "Online"]);
  await emit(page, { type: "serverStatus", data: { state: "weird" } });
  c = await card();
  assert.deepEqual([c.state, c.hero, c.pillStatus], ["Preparing to open", "Opening May 1", "May 1"]);
  // A status the host could not fetch is no server state: neither a state nor an opening is
  // claimed, until a status comes again.
  await emit(page, { type: "serverStatus", data: { state: "unknown" } });
  c = await card();
  assert.deepEqual([c.state, c.hero, c.online], ["State unknown", "The server's state is not known right now", null]);
  await emit(page, { type: "serverStatus", data: { state: "offline" } });
  c = await card();
  assert.deepEqual([c.state, c.hero], ["Offline", "The server is offline"]);
  const seven = Array.from({ length: 7 }, (_, i) => ({ name: "S" + i, rates: "x" + (i + 1) }));
  await emit(page, { type: "content", data: content({ servers: seven }) });
  c = await card();
  assert.deepEqual(c.switch, ["S0 x1*", "S1 x2", "S2 x3", "S3 x4", "S4 x5"]);
  await page.click('[data-server="3"]');
  c = await card();
  assert.deepEqual([c.name, c.switch[3]], ["S3 x4", "S3 x4*"]);
  await context.close();
});

test("news: cards, filters, pictures, titles, article dialog, refresh in place, escaping", async () => {
  const { page, context } = await open();
  const read = () =>
    page.evaluate(() => ({
      home: [...document.querySelectorAll("#home-news .news-card--item")].map((c) => c.getAttribute("data-article")),
      all: [...document.querySelectorAll("#news-list .news-card--item")].map((c) => c.getAttribute("data-article")),
      pictures: Object.fromEntries([...document.querySelectorAll("#news-list .news-card--item")].map((c) => [c.getAttribute("data-article"), c.querySelector("img").getAttribute("data-picture")])),
      empty: document.getElementById("news-empty").hidden ? null : document.getElementById("news-empty").textContent,
      feed: document.getElementById("feed-state").textContent,
    }));
  assert.equal((await read()).empty, "Loading news…");
  await emit(page, { type: "content", data: content() });
  let r = await read();
  assert.deepEqual(r.home, ["a", "b", "c"]);
  assert.deepEqual(r.all, ["a", "b", "c", "cross", "plain"], "the item without a title is left out");
  assert.deepEqual(r.pictures, { a: "https://tarnell.example/img/a.jpg", b: "https://tarnell.example/b.jpg", c: "", cross: "", plain: "" });
  await page.click("#view-news", { trial: true }).catch(() => {});
  await page.evaluate(() => document.querySelector('[data-view="news"]').click());
  await page.click('[data-filter="update"]');
  assert.deepEqual((await read()).all, ["b"]);
  await page.click('[data-filter="announce"]');
  assert.deepEqual((await read()).all, ["a", "c", "cross", "plain"], "an event is an announcement");
  await page.click('[data-filter="all"]');
  await page.click('#news-list [data-article="a"]');
  const article = () =>
    page.evaluate(() => ({
      open: document.getElementById("article").open,
      meta: document.getElementById("article-meta").textContent,
      title: document.getElementById("article-title").textContent,
      paragraphs: [...document.querySelectorAll("#article-text p")].map((p) => p.textContent),
      markup: document.querySelectorAll("#article-text b").length,
    }));
  assert.deepEqual(await article(), { open: true, meta: "Announcement · Apr 1", title: "Opening day x10", paragraphs: ["First", "<b>Second</b>"], markup: 0 });
  // The same content again leaves the cards and the open article as they are.
  await page.evaluate(() => (document.querySelector('#news-list [data-article="b"]').dataset.mark = "1"));
  await emit(page, { type: "content", data: content() });
  assert.equal(await page.evaluate(() => document.querySelector('#news-list [data-article="b"]').dataset.mark), "1");
  assert.equal((await article()).open, true);
  // A feed failure with content keeps the cards and says so.
  await emit(page, { type: "contentUnavailable" });
  assert.equal((await read()).feed, "News is unavailable right now. Showing saved news: the feed is unavailable.");
  // Escape closes; a press on the backdrop closes.
  await page.keyboard.press("Escape");
  assert.equal((await article()).open, false);
  await page.click('#news-list [data-article="b"]');
  await page.mouse.click(5, 300);
  assert.equal((await article()).open, false);
  // The language switch re-renders the texts; 55 paragraphs are cut to 40.
  const many = { en: { messages: { "news.m.title": "Many", ...Object.fromEntries(Array.from({ length: 55 }, (_, i) => ["news.m.body" + (i + 1), "P" + (i + 1)])) } } };
  await emit(page, { type: "content", data: content({ news: [{ id: "m", bodyCount: 55 }], locales: many }) });
  await page.click('#news-list [data-article="m"]');
  assert.equal((await article()).paragraphs.length, 40);
  await context.close();
});

test("start-up notice: accepted forms, once per revision, waits for the first-run dialog", async () => {
  const notice = (extra) => ({ newsId: "a", kind: "urgent", frequency: "once", revision: "r1", ...extra });
  const cases = [
    { notice: notice(), shown: true },
    { notice: notice({ kind: "other" }), shown: false },
    { notice: notice({ frequency: "weekly" }), shown: false },
    { notice: notice({ revision: "x".repeat(121) }), shown: false },
    { notice: notice({ revision: "x".repeat(120), frequency: "launch" }), shown: true },
    { notice: notice({ newsId: "gone" }), shown: false },
    { notice: notice(), stored: "r1", shown: false },
    { notice: notice({ revision: "r2" }), stored: "r1", shown: true },
  ];
  for (const c of cases) {
    const { page, context } = await open(c.stored ? { storage: { "tarnell.launcher.startupNotice": c.stored } } : {});
    await emit(page, { type: "state", data: {} });
    await emit(page, { type: "content", data: content({ notice: c.notice }) });
    const r = await page.evaluate(() => ({ open: document.getElementById("article").open, meta: document.getElementById("article-meta").textContent, stored: localStorage.getItem("tarnell.launcher.startupNotice") }));
    assert.equal(r.open, c.shown, JSON.stringify(c));
    if (c.shown) assert.equal(r.meta, "Important · Apr 1");
    if (c.shown && c.notice.frequency === "once") assert.equal(r.stored, c.notice.revision);
    await context.close();
  }
  // With the first-run dialog open it waits; it shows once the dialog closes and firstRun is gone.
  const { page, context } = await open();
  await emit(page, { type: "state", data: { firstRun: true } });
  await emit(page, { type: "content", data: content({ notice: notice({ frequency: "launch" }) }) });
  const state = () => page.evaluate(() => [document.getElementById("setup").open, document.getElementById("article").open]);
  assert.deepEqual(await state(), [true, false]);
  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), [false, false], "the host state still says firstRun");
  await emit(page, { type: "state", data: { firstRun: false } });
  assert.deepEqual(await state(), [false, true]);
  await context.close();
});

const SIGNED = { email: "hero@example.com", id: 42, account_kind: "gm", avatar_id: "crown" };
const ROUTED = { masterAccountEnabled: true, authConfigured: true, personalRouting: true, gameAccounts: ["alpha1", "lent22"], delegatedAccounts: { lent22: "Owner" }, runningAccounts: ["lent22"], settings: { gameAccount: "alpha1" },
  lastCharacter: { login: "alpha1", name: "Arwen", level: 85, classNames: { en: "Elf", ru: "Эльф" }, portrait: "data:image/png;base64,iVBORw0KGgo=", portraitCrop: "orc" } };

test("account chip and popover: signed out, pending code, signed in, avatars, disabled", async () => {
  const { page, context } = await open();
  const chip = () =>
    page.evaluate(() => ({
      chip: document.getElementById("account-chip").hidden ? null : document.getElementById("account-chip").textContent.trim(),
      pop: document.getElementById("account-pop").hidden ? null : document.getElementById("account-pop-body").textContent,
      avatar: document.querySelector("#account-chip .avatar img")?.getAttribute("src") ?? document.querySelector("#account-chip .avatar")?.textContent ?? null,
      commands: [...document.querySelectorAll("#account-pop-body [data-command], #account-pop-body [data-open]")].map((b) => (b.getAttribute("data-command") || "open:" + b.getAttribute("data-open")) + (b.disabled ? "!" : "")),
    }));
  await emit(page, { type: "state", data: { masterAccountEnabled: true, authConfigured: true } });
  await page.click("#account-chip");
  let c = await chip();
  assert.equal(c.chip, "Sign in");
  assert.deepEqual(c.commands, ["login", "open:register"]);
  await page.mouse.click(500, 400);
  assert.equal((await chip()).pop, null, "a press outside closes the popover");
  await emit(page, { type: "loginPending", data: { code: "AB<CD>" } });
  await emit(page, { type: "account", data: {} });
  c = await chip();
  assert.equal(c.chip, "Waiting for sign-in");
  assert.match(c.pop, /AB<CD>/);
  assert.deepEqual(c.commands, ["cancelLogin"]);
  await emit(page, { type: "loginPending", data: { code: "ZZ99" } });
  assert.match((await chip()).pop, /ZZ99/);
  await emit(page, { type: "account", data: SIGNED });
  c = await chip();
  assert.equal(c.pop, null);
  assert.match(c.chip, /hero@example\.com.*ID 42.*Game master/);
  assert.equal(c.avatar, "avatars/crown.svg");
  await page.click("#account-chip");
  assert.deepEqual((await chip()).commands, ["open:account", "open:security", "login", "logout"]);
  await page.click('#account-pop-body [data-open="security"]');
  assert.equal((await chip()).pop, null);
  // Avatar addresses: accepted forms, then the fallbacks.
  const hex = "a".repeat(24);
  for (const [url, shown] of [
    [`https://cdn.example/avatar/${hex}`, `https://cdn.example/avatar/${hex}`],
    [`http://127.0.0.1:8080/avatar/${hex}`, `http://127.0.0.1:8080/avatar/${hex}`],
    [`http://cdn.example/avatar/${hex}`, "avatars/crown.svg"],
    [`https://cdn.example/avatar/${"A".repeat(24)}`, "avatars/crown.svg"],
  ]) {
    await emit(page, { type: "account", data: { ...SIGNED, avatar_url: url } });
    assert.equal((await chip()).avatar, shown, url);
  }
  await emit(page, { type: "account", data: { ...SIGNED, avatar_id: "nope" } });
  assert.equal((await chip()).avatar, "H");
  await page.click("#account-chip");
  await emit(page, { type: "state", data: { masterAccountEnabled: false } });
  c = await chip();
  assert.deepEqual([c.chip, c.pop], [null, null]);
  await context.close();
});

test("game-account row: options, last character, refresh spin, highlight, setting", async () => {
  const { page, context } = await open({ clock: new Date("2026-05-01T10:00:00Z") });
  const row = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        shown: !$("game-account-row").hidden,
        options: [...$("game-account").options].slice(1).map((o) => o.textContent),
        value: $("game-account").value,
        character: $("last-character").hidden ? null : $("last-character-login").textContent + " | " + $("last-character-facts").textContent,
        portrait: $("last-character-portrait").querySelector("img").style.transform,
        hint: $("game-account-hint").hidden ? null : $("game-account-hint").textContent,
        refresh: $("game-account-refresh").disabled,
        spinning: $("game-account-refresh").classList.contains("is-spinning"),
      };
    });
  await emit(page, { type: "state", data: ROUTED });
  let r = await row();
  assert.deepEqual([r.shown, r.hint], [true, "Sign in to see your game accounts"]);
  await emit(page, { type: "account", data: SIGNED });
  r = await row();
  assert.deepEqual(r.options, ["alpha1", "lent22 · Owner · Temporary access · In game"]);
  assert.equal(r.value, "alpha1");
  assert.equal(r.character, "alpha1 | Arwen · Elf · Lv. 85");
  assert.equal(r.portrait, "translate(-50%, -16px)");
  // A delegated account never shows the last character.
  await page.selectOption("#game-account", "lent22");
  assert.equal((await row()).character, null);
  // Refresh: answered after 100 ms, the spin lasts until 700 ms.
  await page.click("#game-account-refresh");
  await page.clock.runFor(100);
  await emit(page, { type: "gameAccountsRefreshFinished" });
  assert.equal((await row()).spinning, true);
  await page.clock.runFor(650);
  assert.deepEqual([(await row()).spinning, (await row()).refresh], [false, false]);
  // Highlight: the row is outlined, the focus moves to the select, the outline goes after 8 s.
  await emit(page, { type: "state", data: { ...ROUTED, settings: { gameAccount: "" } } });
  await emit(page, { type: "notice", data: { key: "error.gameAccountRequired", level: "info" } });
  assert.deepEqual(await page.evaluate(() => [document.getElementById("game-account-row").classList.contains("is-highlighted"), document.activeElement.id]), [true, "game-account"]);
  await page.clock.runFor(8100);
  assert.equal(await page.evaluate(() => document.getElementById("game-account-row").classList.contains("is-highlighted")), false);
  const sent = await commands(page);
  assert.deepEqual(sent.filter((c) => c.command !== "setting" || c.key === "gameAccount"), [{ command: "setting", key: "gameAccount", value: "lent22" }, { command: "refreshGameAccounts" }]);
  await context.close();
});

test("new game account: field checks, one operation id per values, pending lock, answers", async () => {
  const { page, context } = await open();
  await emit(page, { type: "state", data: ROUTED });
  await emit(page, { type: "account", data: SIGNED });
  await page.click("#game-account-create");
  assert.equal(await page.evaluate(() => document.getElementById("game-account-dialog").open), true);
  const fill = async (login, password, confirm) => {
    await page.fill("#new-game-login", login);
    await page.fill("#new-game-password", password);
    await page.fill("#new-game-confirm", confirm ?? password);
    await page.press("#new-game-confirm", "Enter");
  };
  const error = () => page.evaluate(() => (document.getElementById("game-account-error").hidden ? null : document.getElementById("game-account-error").textContent));
  const invalid = "Login: 4–16 lowercase Latin letters and digits. Password: 6–16 ASCII characters without spaces.";
  for (const [login, password, confirm, shown] of [
    ["hero1", "secret1", "secret2", "Passwords do not match."],
    ["abc", "secret1", null, invalid],
    ["Hero1", "secret1", null, invalid],
    ["hero1", "sec ret1", null, invalid],
    ["hero1", "секрет12", null, invalid],
    ["hero1", "short", null, invalid],
  ]) {
    await fill(login, password, confirm);
    assert.equal(await error(), shown, `${login} ${password}`);
  }
  assert.deepEqual((await commands(page)).filter((c) => c.command === "createGameAccount"), []);
  await fill("  hero1 ", "secret!1");
  assert.equal(await error(), null);
  assert.equal(await page.evaluate(() => document.getElementById("game-account-submit").disabled), true);
  // While pending, Escape and Cancel keep the dialog open.
  await page.keyboard.press("Escape");
  await page.click("#game-account-dialog .modal__close");
  assert.equal(await page.evaluate(() => document.getElementById("game-account-dialog").open), true);
  await emit(page, { type: "gameAccountCreateError", data: {} });
  assert.equal(await error(), "Could not confirm creation. Keep the same details and try again.");
  await page.press("#new-game-confirm", "Enter");
  await emit(page, { type: "gameAccountCreateError", data: { key: "error.passwordMismatch" } });
  await fill("hero2", "secret!1");
  const sent = (await commands(page)).filter((c) => c.command === "createGameAccount");
  assert.equal(sent.length, 3);
  assert.deepEqual(sent[0], { command: "createGameAccount", login: "hero1", password: "secret!1", passwordConfirm: "secret!1", operation: sent[0].operation });
  assert.match(sent[0].operation, /^[0-9a-f]{32}$/);
  assert.equal(sent[1].operation, sent[0].operation, "a resubmit keeps the id");
  assert.notEqual(sent[2].operation, sent[0].operation, "changed values make a new id");
  await emit(page, { type: "gameAccountCreated", data: { login: "<hero2>" } });
  const after = await page.evaluate(() => ({ open: document.getElementById("game-account-dialog").open, login: document.getElementById("new-game-login").value, toast: document.querySelector(".toast--ok")?.textContent }));
  assert.deepEqual(after, { open: false, login: "", toast: "Game account <hero2> created and selected." });
  await context.close();
});

test("settings view: shown values, every control's setting command, disabled rules", async () => {
  const { page, context } = await open();
  const state = { version: "2.1.0", gameFolder: "/home/p/Games/Tarnell", clientVersion: "1.4.0", clientSize: 3 * GB, freeBytes: 50 * GB, drive: "/home", gameLanguages: ["en", "ru", "de"], language: "en",
    traySupported: false, errorReportsAvailable: true, updateConfigured: true, settings: { afterLaunch: "tray", gameLanguage: "fr", speedLimit: 20, closeToTray: true, autoErrorReports: true, theme: "dark" } };
  await emit(page, { type: "state", data: state });
  await page.evaluate(() => document.querySelector('[data-view="settings"]').click());
  const read = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (id) => $(id).checkVisibility();
      return {
        folder: $("set-folder").textContent, client: $("set-client-title").textContent, desc: $("set-client-desc").textContent,
        after: $("set-after-launch").value, language: $("set-game-language").value, languages: [...$("set-game-language").options].map((o) => o.textContent),
        speed: $("set-speed").selectedOptions[0].textContent, auto: $("set-auto-update").checked, reports: $("set-error-reports").checked,
        tray: shown("set-close-to-tray-row") ? $("set-close-to-tray").checked : null, trayOption: !$("set-after-launch").querySelector('[value="tray"]').hidden,
        version: $("set-version").textContent, foot: $("launcher-version").textContent, verify: $("set-verify").disabled, change: $("set-change-folder").disabled,
      };
    });
  let r = await read();
  assert.deepEqual(r, { folder: "/home/p/Games/Tarnell", client: "Game client · 3 GB", desc: "Version 1.4.0 · 3 GB 50 GB free on /home", after: "minimize", language: "auto",
    languages: ["Same as the launcher", "English", "Русский", "German"], speed: "20 MB/s", auto: true, reports: true, tray: null, trayOption: false,
    version: "Version 2.1.0", foot: "Launcher 2.1.0", verify: false, change: false });
  await emit(page, { type: "state", data: { ...state, traySupported: true, busy: true } });
  r = await read();
  assert.deepEqual([r.after, r.tray, r.trayOption, r.verify, r.change], ["tray", true, true, true, true]);
  await emit(page, { type: "state", data: { ...state, traySupported: true } });
  await page.selectOption("#set-speed", "0");
  await page.selectOption("#set-after-launch", "close");
  await page.selectOption("#set-game-language", "de");
  await page.click("#set-auto-update", { force: true });
  await page.click("#set-error-reports", { force: true });
  await page.click("#set-close-to-tray", { force: true });
  await page.click("#set-start-with-windows", { force: true });
  await page.selectOption("#set-theme", "light");
  await page.click("#set-verify");
  await page.click("#set-change-folder");
  await page.click("#set-open-folder");
  assert.deepEqual(await commands(page), [
    { command: "setting", key: "speedLimit", value: 0 },
    { command: "setting", key: "afterLaunch", value: "close" },
    { command: "setting", key: "gameLanguage", value: "de" },
    { command: "setting", key: "autoUpdate", value: false },
    { command: "setting", key: "autoErrorReports", value: false },
    { command: "setting", key: "closeToTray", value: false },
    { command: "setting", key: "startWithWindows", value: true },
    { command: "setting", key: "theme", value: "light" },
    { command: "verify" },
    { command: "folder" },
    { command: "openFolder" },
  ]);
  assert.equal(await page.evaluate(() => document.body.classList.contains("theme-light") && document.documentElement.classList.contains("theme-light")), true);
  // The manual report buttons of the toasts follow the error-reports switch at once.
  await emit(page, { type: "notice", data: { key: "error.busy", level: "bad", reportId: "0123456789abcdef0123456789abcdef" } });
  const sendShown = () => page.evaluate(() => !document.querySelector(".toast__send").hidden);
  assert.equal(await sendShown(), true);
  await page.click("#set-error-reports", { force: true });
  assert.equal(await sendShown(), false);
  await context.close();
});

test("theme: system changes under auto, none under dark, the title-bar toggle", async () => {
  const { page, context } = await open({ colorScheme: "dark" });
  const light = () => page.evaluate(() => document.documentElement.classList.contains("theme-light"));
  // The system preference reaches the page with the next rendering step.
  const settle = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await emit(page, { type: "state", data: { settings: { theme: "auto" } } });
  assert.equal(await light(), false);
  await page.emulateMedia({ colorScheme: "light" });
  await settle();
  assert.equal(await light(), true, "auto follows the system without a command");
  await emit(page, { type: "state", data: { settings: { theme: "dark" } } });
  assert.equal(await light(), false);
  await page.emulateMedia({ colorScheme: "dark" });
  await settle();
  await page.emulateMedia({ colorScheme: "light" });
  await settle();
  assert.equal(await light(), false, "a chosen dark theme ignores the system");
  await page.click("#theme-toggle");
  const r = await page.evaluate(() => ({ light: document.body.classList.contains("theme-light"), pressed: document.getElementById("theme-toggle").getAttribute("aria-pressed"),
    label: document.getElementById("theme-toggle").getAttribute("aria-label"), select: document.getElementById("set-theme").value, stored: localStorage.getItem("tarnell_theme") }));
  assert.deepEqual(r, { light: true, pressed: "true", label: "Switch to the dark theme", select: "light", stored: "light" });
  await page.click("#theme-toggle");
  assert.equal(await light(), false);
  const sent = (await commands(page)).filter((c) => c.command === "setting");
  assert.deepEqual(sent, [{ command: "setting", key: "theme", value: "light" }, { command: "setting", key: "theme", value: "dark" }]);
  // Without a reload: the language switch keeps the toggle's label in the new language.
  await page.evaluate(() => QvI18N.setLanguage("ru"));
  assert.equal(await page.evaluate(() => document.getElementById("theme-toggle").getAttribute("aria-label")), await page.evaluate(() => QvI18N.t("launcher.nav.themeLight")));
  await context.close();
});

test("first-run dialog: disk bar, captions, install button, Escape, opening rules", async () => {
  const { page, context } = await open();
  const read = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        open: $("setup").open, folder: $("setup-folder").value, disk: !$("setup-disk").hidden, bar: !$("setup-bar").hidden,
        used: $("setup-used").style.width, need: $("setup-needed").style.width, low: $("setup-needed").classList.contains("is-low"),
        left: $("setup-left").textContent, right: $("setup-right").textContent, button: $("setup-install").textContent, disabled: $("setup-install").disabled,
        auto: $("setup-auto-update").checked, shortcut: $("setup-shortcut").checked,
      };
    });
  await emit(page, { type: "state", data: { firstRun: true, busy: true } });
  assert.equal((await read()).open, false, "not while busy");
  await emit(page, { type: "state", data: { firstRun: true, updateConfigured: true, desktopShortcutDefault: false, settings: { autoUpdate: false } } });
  let r = await read();
  assert.deepEqual([r.open, r.auto, r.shortcut, r.disabled], [true, false, true, true]);
  await emit(page, { type: "setupInfo", data: { folder: "/g/T", existingClient: true, freeBytes: 5 * GB, totalBytes: 20 * GB, drive: "/g" } });
  r = await read();
  assert.deepEqual([r.folder, r.used, r.need, r.left, r.right, r.button, r.disabled], ["/g/T", "75%", "0%", "A game client was found in this folder; it will be checked and updated.", "5 GB free on /g", "Check the client", false]);
  // A folder wider than the field shows its end, the folder's own name, whole.
  const long = "/home/a-player-with-a-long-name/Games/some/more/folders/on/the/way/Lineage2Tarnell591";
  await emit(page, { type: "setupInfo", data: { folder: long, existingClient: true, freeBytes: 5 * GB, totalBytes: 20 * GB, drive: "/home" } });
  const shown = await page.evaluate(() => {
    const field = document.getElementById("setup-folder");
    return { value: field.value, overflows: field.scrollWidth > field.clientWidth, end: field.scrollLeft + field.clientWidth >= field.scrollWidth - 1 };
  });
  assert.deepEqual(shown, { value: long, overflows: true, end: true });
  await emit(page, { type: "setupInfo", data: { folder: "/g/T", clientSize: 40 * GB, downloadSize: 12 * GB, freeBytes: 30 * GB, totalBytes: 100 * GB, drive: "/g" } });
  r = await read();
  assert.deepEqual([r.used, r.need, r.low, r.left, r.right, r.disabled], ["70%", "40%", true, "Needs 40 GB · Download 12 GB", "Not enough free space on /g.", true]);
  await emit(page, { type: "setupInfo", data: { clientSize: 4 * GB, downloadSize: 2.2 * GB, freeBytes: 30 * GB, totalBytes: 100 * GB } });
  r = await read();
  assert.deepEqual([r.button, r.disabled], ["Install · 2.2 GB", true], "no folder: install stays disabled");
  // The button is the action with what it downloads, in every language.
  for (const [language, button] of [["uk", "Встановити · 2,2 ГБ"], ["ru", "Установить · 2,2 ГБ"], ["en", "Install · 2.2 GB"]]) {
    await page.evaluate((l) => QvI18N.setLanguage(l), language);
    assert.equal((await read()).button, button, language);
  }
  // Without a download size the figure is the need.
  await emit(page, { type: "setupInfo", data: { clientSize: 4 * GB, freeBytes: 30 * GB, totalBytes: 100 * GB } });
  assert.equal((await read()).button, "Install · 4 GB");
  await emit(page, { type: "setupInfo", data: { folder: "/g/T", clientSize: 4 * GB, freeBytes: 30 * GB, totalBytes: 100 * GB, drive: "/g" } });
  await page.click("#setup-browse");
  await page.click("#setup-shortcut");
  await page.click("#setup-install");
  assert.equal((await read()).open, false);
  // Escape sends setupLater exactly once.
  await emit(page, { type: "state", data: { firstRun: true } });
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  const sent = (await commands(page)).filter((c) => c.command.startsWith("setup"));
  assert.deepEqual(sent, [
    { command: "setupInfo" },
    { command: "setupBrowse" },
    { command: "setupInstall", folder: "/g/T", shortcut: false, autoUpdate: false },
    { command: "setupInfo" },
    { command: "setupLater" },
  ]);
  // Play without a folder opens it too.
  await emit(page, { type: "state", data: { updateConfigured: true } });
  await page.click("#play");
  assert.equal((await read()).open, true);
  await page.click("#setup-later");
  assert.equal((await read()).open, false);
  await context.close();
});

test("mode dialog: options, statuses, busy, apply, switching ends with a notice or modeUnchanged", async () => {
  const { page, context } = await open();
  const read = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const option = (m) => {
        const input = document.querySelector(`#mode-dialog input[value="${m}"]`);
        return (input.checked ? "*" : "") + (input.disabled ? "!" : "") + $("mode-status-" + m).textContent;
      };
      return { open: $("mode-dialog").open, live: option("live"), pts: option("pts"), hint: $("mode-status").textContent, apply: $("mode-apply").disabled, badge: !$("mode-badge").hidden };
    });
  const shortcut = () => page.keyboard.press("Control+Shift+KeyE");
  await emit(page, { type: "state", data: { mode: "live", modes: { live: true, pts: false }, ptsAccessDenied: true } });
  await shortcut();
  let r = await read();
  assert.deepEqual(r, { open: true, live: "*Current mode", pts: "!An invitation is required for this client channel.", hint: "The launcher restarts in the chosen mode.", apply: false, badge: false });
  await page.click("#mode-apply");
  assert.equal((await read()).open, false, "applying the current mode just closes");
  await emit(page, { type: "state", data: { mode: "live", modes: { live: true, pts: true }, busy: true } });
  await shortcut();
  r = await read();
  assert.deepEqual([r.live, r.pts, r.hint, r.apply], ["*!Current mode", "!", "Wait until the current operation finishes before switching the mode.", true]);
  await emit(page, { type: "state", data: { mode: "live", modes: { live: true, pts: true } } });
  await page.click('#mode-dialog input[value="pts"]');
  await page.click("#mode-apply");
  r = await read();
  assert.deepEqual([r.pts, r.hint, r.apply], ["*!", "Switching…", true]);
  await emit(page, { type: "notice", data: { key: "error.busy", level: "info" } });
  r = await read();
  assert.deepEqual([r.open, r.pts, r.apply], [true, "*", false]);
  await page.click("#mode-apply");
  await emit(page, { type: "modeUnchanged" });
  assert.equal((await read()).open, false);
  assert.deepEqual((await commands(page)).filter((c) => c.command === "mode"), [{ command: "mode", mode: "pts" }, { command: "mode", mode: "pts" }]);
  await emit(page, { type: "state", data: { mode: "pts", modes: { live: true, pts: true } } });
  assert.equal((await read()).badge, true);
  // Not over another dialog.
  await page.evaluate(() => document.getElementById("downloads").showModal());
  await shortcut();
  assert.equal((await read()).open, false);
  await context.close();
});

test("keyboard: Tab reaches the controls in order, Enter submits, Escape closes", async () => {
  const { page, context } = await open();
  await emit(page, { type: "state", data: { ...ROUTED, gameAccounts: [] } });
  await emit(page, { type: "account", data: SIGNED });
  await page.focus("#game-account-create");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "new-game-login");
  const order = [];
  for (let i = 0; i < 5; i += 1) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim()));
  }
  assert.deepEqual(order, ["new-game-password", "new-game-confirm", "Manage game accounts", "Cancel", "game-account-submit"]);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("game-account-dialog").open), false);
  await context.close();
});

// Every shown text of the given root whose box is narrower than the text.
function textsThatDoNotFit(selector) {
  const out = new Set();
  for (const root of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || !node.parentElement.checkVisibility()) continue;
      let box = node.parentElement;
      while (box.clientWidth === 0 && box.parentElement) box = box.parentElement;
      if (getComputedStyle(box).textOverflow === "ellipsis") continue;
      if (box.scrollWidth > box.clientWidth + 1) out.add(`${box.id || box.className} ${box.scrollWidth} in ${box.clientWidth}: ${node.textContent.trim()}`);
    }
  }
  return [...out];
}

const FULL_STATE = { ...ROUTED, version: "2.1.0", gameFolder: "/home/player/Games/Lineage2Tarnell591", clientVersion: "1.4.0", clientSize: 3 * GB, freeBytes: 50 * GB, drive: "/home",
  gameLanguages: ["en", "ru"], traySupported: true, errorReportsAvailable: true, updateConfigured: true, verified: true, mode: "live", modes: { live: true, pts: true } };

// Each view or dialog: how to show it.
const SCENES = [
  ["home", async () => {}],
  ["news", async (page) => page.evaluate(() => document.querySelector('[data-view="news"]').click())],
  ["settings", async (page) => page.evaluate(() => document.querySelector('[data-view="settings"]').click())],
  ["account", async (page) => page.click("#account-chip")],
  ["account-pending", async (page) => { await emit(page, { type: "account", data: {} }); await emit(page, { type: "loginPending", data: { code: "QX7-4KD" } }); }],
  ["article", async (page) => page.click('#home-news [data-article="a"]')],
  ["game-account", async (page) => { await page.click("#game-account-create"); await page.fill("#new-game-login", "x"); await page.press("#new-game-login", "Enter"); }],
  ["setup", async (page) => { await emit(page, { type: "state", data: { ...FULL_STATE, gameFolder: "", firstRun: true, settings: { theme: await page.evaluate(() => localStorage.getItem("tarnell_theme")) } } }); await emit(page, { type: "setupInfo", data: { folder: "/home/player/Games/Lineage2Tarnell591", clientSize: 40 * GB, downloadSize: 12 * GB, freeBytes: 30 * GB, totalBytes: 100 * GB, drive: "/home" } }); }],
  ["mode", async (page) => page.keyboard.press("Control+Shift+KeyE")],
];

test("every view and dialog fits at 1040 x 680 in en, uk and ru; screenshots in both themes", async () => {
  const dir = await screenshotDir();
  for (const [name, show] of SCENES) {
    for (const language of ["en", "uk", "ru"]) {
      for (const theme of language === "en" ? ["dark", "light"] : ["dark"]) {
        const { page, context, errors, csp } = await open({ storage: { "tarnell.language": language, tarnell_theme: theme } });
        await emit(page, { type: "state", data: { ...FULL_STATE, language: language, settings: { ...FULL_STATE.settings, theme: theme } } });
        await emit(page, { type: "account", data: SIGNED });
        await emit(page, { type: "content", data: content({ news: [{ id: "a", bodyCount: 2 }, { id: "b", category: "update" }, { id: "c" }] }) });
        await emit(page, { type: "serverStatus", data: { state: "online", online: 1234 } });
        await show(page);
        const overflow = await page.evaluate(textsThatDoNotFit, ".win, #account-pop, dialog[open]");
        assert.deepEqual(overflow, [], `${name} in ${language}`);
        if (name === "home") {
          const [news, bar] = await page.evaluate(() => [document.getElementById("home-news").getBoundingClientRect().bottom, document.getElementById("playbar").getBoundingClientRect().top]);
          assert.ok(news <= bar + 1, `home in ${language}: the news row ends above the play bar (${news} > ${bar})`);
        }
        assert.deepEqual([errors, csp], [[], []], `${name} in ${language}: no errors or policy violations`);
        if (language === "en") await page.screenshot({ path: join(dir, `view-${name}-${theme}.png`) });
        await context.close();
      }
    }
  }
});
