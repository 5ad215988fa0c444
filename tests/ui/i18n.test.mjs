// Page localisation: language choice, storage, switching, lookup and the language picker.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage } from "./harness.mjs";

let server;
let chromium;

before(async () => {
  server = await startServer();
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
  await server?.close();
});

async function stored(page, context) {
  const local = await page.evaluate(() => localStorage.getItem("tarnell.language"));
  const cookie = (await context.cookies()).find((c) => c.name === "tarnell_language");
  return { local, cookie: cookie ? cookie.value : null, cookieObject: cookie };
}

test("start-up choice from storage, cookie and browser languages", async () => {
  const cases = [
    { name: "first start: first ready browser language", languages: ["de-DE", "uk-UA"], expect: "uk" },
    { name: "stored Russian wins", languages: ["uk-UA"], storage: { "tarnell.language": "ru" }, expect: "ru" },
    { name: "stored Spanish is not ready", languages: ["de-DE", "ru-RU"], storage: { "tarnell.language": "es" }, expect: "ru" },
    { name: "accepted cookie without storage", languages: ["en-US"], cookies: [{ name: "tarnell_language", value: "uk" }], expect: "uk" },
    { name: "cookie pt is ignored", languages: ["de-DE"], cookies: [{ name: "tarnell_language", value: "pt" }], expect: "en" },
    { name: "nothing ready among the browser languages", languages: ["de-DE", "fr-FR"], expect: "en" },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(chromium.browser, server.url, c);
    assert.equal(await page.evaluate(() => QvI18N.getLanguage()), c.expect, c.name);
    assert.equal(await page.evaluate(() => QvI18N.getPreference()), c.expect, c.name);
    const s = await stored(page, context);
    assert.equal(s.local, c.expect, `${c.name}: stored in local storage`);
    assert.equal(s.cookie, c.expect, `${c.name}: stored in the cookie`);
    assert.equal(s.cookieObject.path, "/");
    assert.equal(s.cookieObject.sameSite, "Lax");
    assert.equal(s.cookieObject.secure, false, "not Secure over plain http");
    assert.ok(s.cookieObject.expires - Date.now() / 1000 > 31536000 - 120, "kept for a year");
    await context.close();
  }
});

test("resolveLanguage has no side effects and follows the preference order", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { languages: ["en-US"] });
  const results = await page.evaluate(() => [
    QvI18N.resolveLanguage("ru", ["uk"]),
    QvI18N.resolveLanguage("auto", ["de", "uk-UA"]),
    QvI18N.resolveLanguage("zh", ["ko", "ru_RU"]),
    QvI18N.resolveLanguage("", []),
    QvI18N.getLanguage(),
    localStorage.getItem("tarnell.language"),
  ]);
  assert.deepEqual(results, ["ru", "uk", "ru", "en", "en", "en"]);
  await context.close();
});

test("switching stores, translates the page and announces; not-ready codes change nothing", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { languages: ["en-US"] });
  assert.equal(await page.title(), "Tarnell — Launcher");
  await page.evaluate(() => {
    window.events = [];
    document.addEventListener("qv:languagechange", (e) => window.events.push(e.detail));
    QvI18N.setLanguage("auto");
    QvI18N.setLanguage("zh");
    QvI18N.setLanguage("");
    QvI18N.setLanguage(42);
  });
  assert.deepEqual(await page.evaluate(() => window.events), []);
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "en");

  await page.evaluate(() => QvI18N.setLanguage(" RU_ru "));
  assert.deepEqual(await page.evaluate(() => window.events), [{ language: "ru", preference: "ru" }]);
  assert.equal(await page.title(), "Tarnell — Лаунчер");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
  assert.equal(await page.textContent('[data-view="settings"] span'), "Настройки");
  assert.equal(await page.getAttribute("#window-maximize", "aria-label"), "Развернуть");
  assert.equal(await page.getAttribute(".brand__logo", "alt"), "Tarnell");
  const s = await stored(page, context);
  assert.deepEqual([s.local, s.cookie], ["ru", "ru"]);

  await page.evaluate(() => QvI18N.setLanguage("uk"));
  assert.equal(await page.title(), "Tarnell — Лаунчер");
  // The choice survives a reload.
  await page.reload();
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "uk");
  assert.equal(await page.textContent('[data-view="news"] span'), "Новини");
  await context.close();
});

test("lookup: fallbacks, placeholders and defaults", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { storage: { "tarnell.language": "ru" } });
  const r = await page.evaluate(() => {
    Qv_LOCALES.en.messages["launcher.test.onlyEnglish"] = "English only {n}";
    Qv_LOCALES.ru.messages["launcher.test.empty"] = "";
    Qv_LOCALES.en.messages["launcher.test.empty"] = "fallback";
    Qv_LOCALES.en.messages["launcher.test.defaults"] = "{rates} {year} {code} {missing} {n-x}";
    return {
      onlyEnglish: QvI18N.t("launcher.test.onlyEnglish", { n: 3 }),
      nowhere: QvI18N.t("launcher.test.nowhere"),
      emptyFallsBack: QvI18N.t("launcher.test.empty"),
      soon: QvI18N.t("launcher.hero.soon", { opening: "1 мая" }),
      soonWithout: QvI18N.t("launcher.hero.soon"),
      defaults: QvI18N.t("launcher.test.defaults"),
      paramWins: QvI18N.t("launcher.test.defaults", { code: "X", year: 1999 }),
      testDiagnostics: QvI18N.t("launcher.notice.testDiagnostics"),
      errorReports: QvI18N.t("launcher.notice.errorReports"),
      generic: QvI18N.t("launcher.error.generic", { details: "<b>x</b>" }),
    };
  });
  assert.equal(r.onlyEnglish, "English only 3");
  assert.equal(r.nowhere, "");
  assert.equal(r.emptyFallsBack, "fallback", "an empty text counts as absent");
  assert.equal(r.soon, "Открытие 1 мая");
  assert.equal(r.soonWithout, "Открытие {opening}", "a placeholder without value or default stays");
  assert.equal(r.defaults, "x10 2026 RU {missing} {n-x}");
  assert.equal(r.paramWins, "x10 1999 X {missing} {n-x}");
  assert.equal(r.testDiagnostics, "Отчёты об ошибках отправляются автоматически. Это можно изменить в настройках.");
  assert.equal(r.testDiagnostics, r.errorReports);
  assert.equal(r.generic, "Что-то пошло не так: <b>x</b>");
  await context.close();
});

test("site defaults come from SITE_CONFIG when the page defines it", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const r = await page.evaluate(() => {
    Qv_LOCALES.en.messages["t.d"] = "{rates}/{year}";
    const out = [];
    for (const config of [{ rates: "x50", year: " 2031 " }, { year: 1999 }, { year: 2030.5 }, { year: "abc" }]) {
      window.SITE_CONFIG = config;
      out.push(QvI18N.t("t.d"));
    }
    return out;
  });
  assert.deepEqual(r, ["x50/2031", "x10/2026", "x10/2026", "x10/2026"]);
  await context.close();
});

test("normalize, isReady and the list of ready languages", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const r = await page.evaluate(() => ({
    normalized: [" RU_ru ", "pt-BR", "zh-Hant", "EN", "", 7, null].map((c) => QvI18N.normalize(c)),
    ready: ["en", "uk-UA", "ru", "es", "pt", "zh", "ko", "de"].map((c) => QvI18N.isReady(c)),
    available: QvI18N.availableLanguages(),
    key: QvI18N.storageKey,
  }));
  assert.deepEqual(r.normalized, ["ru", "pt", "zh", "en", "", "", ""]);
  assert.deepEqual(r.ready, [true, true, true, false, false, false, false, false]);
  assert.deepEqual(r.available, [
    { code: "en", name: "English" },
    { code: "uk", name: "Українська" },
    { code: "ru", name: "Русский" },
  ]);
  assert.equal(r.key, "tarnell.language");
  await context.close();
});

test("an enabled Spanish table shows Spanish base texts and English launcher texts", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const r = await page.evaluate(() => {
    const es = Qv_LOCALES.es;
    for (const key of Object.keys(es.messages)) es.messages[key] = "ES " + key;
    es.ready = true;
    QvI18N.setLanguage("es");
    return {
      language: QvI18N.getLanguage(),
      base: QvI18N.t("language.selectAria"),
      launcher: QvI18N.t("launcher.nav.settings"),
      available: QvI18N.availableLanguages().map((l) => l.code),
    };
  });
  assert.deepEqual(r, { language: "es", base: "ES language.selectAria", launcher: "Settings", available: ["en", "uk", "ru", "es"] });
  await context.close();
});

test("the language picker: label, groups, disabled items and keys", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { storage: { "tarnell.language": "uk" } });
  assert.equal(await page.textContent("#language-code"), "UA");
  assert.equal(await page.getAttribute("#language-toggle", "title"), "Українська");
  assert.equal(await page.getAttribute("#language-toggle", "aria-label"), "Оберіть мову: Українська");
  const items = await page.$$eval("#language-menu > *", (nodes) =>
    nodes.map((n) => (n.getAttribute("role") === "separator" ? "|" : `${n.dataset.language}:${n.textContent}:${n.getAttribute("aria-checked")}:${n.getAttribute("aria-disabled") || ""}:${n.title}:${!!n.querySelector("svg.lang-flag")}`))
  );
  assert.deepEqual(items, [
    "en:English:false:::true",
    "uk:Українська:true:::true",
    "ru:Русский:false:::true",
    "|",
    "es:Español:false:true:Español — незабаром:true",
    "pt:Português (BR):false:true:Português (BR) — незабаром:true",
    "zh:中文:false:true:中文 — незабаром:true",
    "ko:한국어:false:true:한국어 — незабаром:true",
  ]);

  const focused = () => page.evaluate(() => document.activeElement.dataset.language || document.activeElement.id);
  await page.focus("#language-toggle");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.isVisible("#language-menu"), true);
  assert.equal(await focused(), "uk", "Down focuses the checked item");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "ru");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "en", "disabled items are skipped and the list wraps");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "ru");
  await page.keyboard.press("Home");
  assert.equal(await focused(), "en");
  await page.keyboard.press("End");
  assert.equal(await focused(), "ru");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#language-menu"), false);
  assert.equal(await focused(), "language-toggle");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "ru", "Up opens on the last enabled item");
  await page.keyboard.press("Tab");
  assert.equal(await page.isVisible("#language-menu"), false, "Tab closes");

  // A click on a disabled item does nothing; a click outside closes; a click on an item switches.
  await page.click("#language-toggle");
  await page.click('[data-language="zh"]', { force: true });
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "uk");
  await page.mouse.click(600, 400);
  assert.equal(await page.isVisible("#language-menu"), false);
  await page.click("#language-toggle");
  await page.click('[data-language="en"]');
  assert.equal(await page.isVisible("#language-menu"), false);
  assert.equal(await focused(), "language-toggle");
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "en");
  assert.equal(await page.textContent("#language-code"), "EN", "the picker re-renders on a switch");
  assert.equal(await page.getAttribute('[data-language="en"]', "aria-checked"), "true");
  await context.close();
});

test("every name in the picker is drawn in a face the page ships, the Chinese and Korean ones too", async () => {
  // The browser's own account of the faces that drew each name (a name in a face that lacks its
  // glyphs falls back to a system face, or to empty boxes where the system has none).
  const { page, context } = await openPage(chromium.browser, server.url);
  await page.click("#language-toggle");
  await page.evaluate(() => document.fonts.ready);
  const cdp = await context.newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const drawn = {};
  for (const code of ["en", "uk", "ru", "es", "pt", "zh", "ko"]) {
    const selector = `[data-language="${code}"] .lang-menu__name`;
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    // A variable face reports the name of its default instance ("Manrope ExtraLight").
    const family = (f) => f.familyName.replace(/ (Thin|ExtraLight|Light|Regular|Medium|SemiBold|Bold)$/, "");
    drawn[code] = fonts.map((f) => `${family(f)}${f.isCustomFont ? "" : " (system)"}`).sort();
  }
  assert.deepEqual(drawn, {
    en: ["Manrope"],
    uk: ["Manrope"],
    ru: ["Manrope"],
    es: ["Manrope"],
    pt: ["Manrope"],
    zh: ["Noto Sans SC"],
    ko: ["Noto Sans KR"],
  });
  await context.close();
});

test("flags: known codes give an 18 x 12 picture, unknown ones nothing", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const r = await page.evaluate(() => {
    const zh = QvFlagIcon("zh");
    return {
      sizes: ["en", "uk", "ru", "es", "pt", "zh", "ko"].map((c) => {
        const svg = QvFlagIcon(c);
        return `${svg.getAttribute("viewBox")}|${svg.getAttribute("class")}|${svg.getAttribute("aria-hidden")}|${svg.getAttribute("focusable")}`;
      }),
      unknown: QvFlagIcon("de"),
      stars: zh.querySelectorAll("polygon").length,
      firstStar: zh.querySelector("polygon").getAttribute("points").split(" ")[0],
      uk: [...QvFlagIcon("uk").children].map((n) => n.getAttribute("fill")),
    };
  });
  assert.deepEqual(new Set(r.sizes), new Set(["0 0 18 12|lang-flag|true|false"]));
  assert.equal(r.unknown, null);
  assert.equal(r.stars, 5);
  assert.equal(r.firstStar, "4.00,1.30", "the big star's first point lies straight above its centre");
  assert.deepEqual(r.uk, ["#0057b7", "#ffd700"]);
  await context.close();
});

test("unreadable local storage falls back to the cookie and the page still works", async () => {
  const init = () => {
    Storage.prototype.getItem = () => {
      throw new Error("storage disabled");
    };
    Storage.prototype.setItem = () => {
      throw new Error("storage disabled");
    };
  };
  const { page, context, errors } = await openPage(chromium.browser, server.url, {
    init,
    languages: ["en-US"],
    cookies: [{ name: "tarnell_language", value: "ru" }],
  });
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "ru");
  await page.evaluate(() => QvI18N.setLanguage("uk"));
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "uk");
  assert.equal((await context.cookies()).find((c) => c.name === "tarnell_language").value, "uk");
  assert.deepEqual(errors, []);
  await context.close();
});

test("a language chosen in another page of the origin is followed", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { languages: ["en-US"] });
  const other = await context.newPage();
  await other.goto(server.url);
  await page.evaluate(() => {
    window.events = [];
    document.addEventListener("qv:languagechange", (e) => window.events.push(e.detail.language));
  });
  await other.evaluate(() => QvI18N.setLanguage("ru"));
  await page.waitForFunction(() => window.events.length > 0);
  assert.deepEqual(await page.evaluate(() => window.events), ["ru"]);
  assert.equal(await page.title(), "Tarnell — Лаунчер");
  // A stored code that is not ready is not followed.
  await other.evaluate(() => localStorage.setItem("tarnell.language", "zh"));
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => QvI18N.getLanguage()), "ru");
  await context.close();
});

test("extra switch options reach the event detail without replacing its members", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const detail = await page.evaluate(() => {
    let seen = null;
    document.addEventListener("qv:languagechange", (e) => (seen = e.detail));
    QvI18N.setLanguage("uk", { source: "host", language: "xx" });
    return seen;
  });
  assert.deepEqual(detail, { language: "uk", preference: "uk", source: "host" });
  await context.close();
});
