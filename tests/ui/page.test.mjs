// The page as a whole: clean load under the production security policy in both themes,
// structure the host and the other page parts rely on, layout rules and screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startServer, launchBrowser, openPage, screenshotDir, emit, CSP } from "./harness.mjs";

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

test("the server sends the production security policy", async () => {
  const response = await fetch(server.url);
  assert.equal(response.headers.get("content-security-policy"), CSP);
  assert.match(CSP, /script-src 'self'/);
});

test("both themes load without a console error or policy violation, and are captured", async () => {
  const dir = await screenshotDir();
  for (const theme of ["dark", "light"]) {
    const { page, context, errors, csp } = await openPage(chromium.browser, server.url, { storage: { tarnell_theme: theme } });
    await page.waitForTimeout(200);
    const late = await page.evaluate(() => window.__csp.slice());
    assert.deepEqual([...csp, ...late], [], `${theme}: policy violations`);
    assert.deepEqual(errors, [], `${theme}: console errors`);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("theme-light")), theme === "light");
    const bg = await page.evaluate(() => getComputedStyle(document.querySelector(".win")).backgroundColor);
    assert.equal(bg, theme === "light" ? "rgb(236, 232, 222)" : "rgb(14, 21, 30)", `${theme}: window background token`);
    const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family));
    assert.ok(fonts.includes("Manrope") && fonts.includes("Cormorant Garamond"), `${theme}: both faces load (${fonts})`);
    await page.screenshot({ path: join(dir, `home-${theme}-1040x680.png`) });
    await context.close();
  }
});

test("head order and the markers the host and page parts rely on", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const head = await page.evaluate(() =>
    [...document.head.children].map((n) => {
      if (n.tagName === "META") return n.getAttribute("charset") ? `charset ${n.getAttribute("charset")}` : `${n.name} ${n.content}`;
      if (n.tagName === "SCRIPT") return `script ${n.getAttribute("src")}`;
      if (n.tagName === "LINK") return `${n.rel} ${n.getAttribute("href")}`;
      return n.tagName.toLowerCase();
    })
  );
  assert.deepEqual(head, [
    "charset utf-8",
    "viewport width=device-width, initial-scale=1",
    "title",
    "script native-bridge.js",
    "stylesheet assets/fonts.css",
    "stylesheet launcher.css",
    "stylesheet native-shell.css",
  ]);
  const ids = [
    "view-home", "view-news", "view-stream", "view-settings", "account-pop", "server-pill", "pill-name", "pill-status",
    "theme-toggle", "language-toggle", "language-code", "language-menu", "account-chip", "window-maximize",
    "link-discord", "link-telegram", "launcher-version", "playbar", "launcher-update", "launcher-update-title",
    "launcher-update-hint", "launcher-update-bar", "launcher-update-fill", "launcher-update-apply", "client-ver",
    "download-history", "client-state", "progress2", "download-details-open", "file-name", "file-pct", "file-bar",
    "file-fill", "bar", "bar-fill", "client-meta", "total-pct", "tool-folder", "tool-verify", "tool-pause",
    "tool-cancel", "play", "downloads", "mode-dialog", "setup", "game-account-dialog", "article", "toasts",
    "home-news", "home-news-empty", "notes-card", "all-news", "feed-state", "news-empty", "new-game-login",
    "new-game-password", "new-game-confirm", "game-account-error", "stream-pending", "stream-devices",
  ];
  const missing = await page.evaluate((list) => list.filter((id) => document.querySelectorAll("#" + id).length !== 1), ids);
  assert.deepEqual(missing, [], "ids missing or repeated");
  const facts = await page.evaluate(() => ({
    sprite: [...document.querySelectorAll("svg.sprite symbol")].map((s) => `${s.id} ${s.getAttribute("viewBox")}`),
    views: [...document.querySelectorAll(".rail__nav [data-view]")].map((n) => n.dataset.view),
    links: [...document.querySelectorAll(".rail__links [data-open]")].map((n) => n.dataset.open),
    windows: [...document.querySelectorAll(".winctl [data-window]")].map((n) => n.dataset.window),
    dialogs: [...document.querySelectorAll("dialog")].map((d) => d.id),
    logo: (() => {
      const img = document.querySelector(".titlebar .brand [data-logo-fx] img");
      return `${img.getAttribute("src")} ${img.naturalWidth}x${img.naturalHeight} ${img.getBoundingClientRect().height} ${img.alt}`;
    })(),
    toasts: `${document.getElementById("toasts").getAttribute("aria-live")}`,
    scripts: [...document.body.querySelectorAll("script")].map((s) => s.getAttribute("src")),
    cspMeta: document.querySelectorAll('meta[http-equiv="Content-Security-Policy" i]').length,
    popover: document.getElementById("account-pop").getAttribute("role") + " " + document.getElementById("account-pop").hidden,
  }));
  assert.equal(facts.sprite.length, 35);
  assert.ok(facts.sprite.includes("i-globe 0 0 16 16") && facts.sprite.includes("i-restore 0 0 24 24"));
  assert.deepEqual(facts.views, ["home", "news", "settings", "stream"]);
  assert.deepEqual(facts.links, ["site", "account", "discord", "telegram", "support"]);
  assert.deepEqual(facts.windows, ["minimize", "maximize", "close"]);
  assert.deepEqual(facts.dialogs, ["downloads", "mode-dialog", "setup", "game-account-dialog", "article"]);
  assert.equal(facts.logo, "assets/tarnell-logo.png 200x83 40 Tarnell");
  assert.equal(facts.toasts, "polite");
  assert.deepEqual(facts.scripts, [
    "locales/en.js", "locales/uk.js", "locales/ru.js", "locales/es.js", "locales/pt.js", "locales/zh.js", "locales/ko.js",
    "launcher-locales.js", "stream-locales.js", "i18n.js", "site-flags.js", "language-menu.js", "logo-fx.js",
    "download-details.js", "qr.js", "site-content.js", "accounts.js", "settings-view.js", "setup-dialogs.js", "stream-view.js", "launcher.js",
  ]);
  assert.equal(facts.cspMeta, 0);
  assert.equal(facts.popover, "dialog true");
  await context.close();
});

test("at 1040 x 680 the home view fits: no horizontal scroll and the news row in sight", async () => {
  for (const theme of ["dark", "light"]) {
    const { page, context } = await openPage(chromium.browser, server.url, { storage: { tarnell_theme: theme } });
    const r = await page.evaluate(() => {
      const main = document.getElementById("main");
      const news = document.getElementById("home-news").getBoundingClientRect();
      const bar = document.getElementById("playbar").getBoundingClientRect();
      const grid = document.querySelector(".win").getBoundingClientRect();
      return {
        mainScroll: main.scrollWidth - main.clientWidth,
        docScroll: document.documentElement.scrollWidth - window.innerWidth,
        newsTop: news.top,
        newsBottom: news.bottom,
        barTop: bar.top,
        barHeight: bar.height,
        titleHeight: document.querySelector(".titlebar").getBoundingClientRect().height,
        railWidth: document.querySelector(".rail").getBoundingClientRect().width,
        win: [grid.left, grid.top, grid.width, grid.height],
      };
    });
    assert.equal(r.mainScroll, 0, `${theme}: main area scrolls sideways`);
    assert.equal(r.docScroll, 0);
    assert.ok(r.newsTop < r.barTop - 88, `${theme}: the news row starts above the play bar with room for its covers`);
    assert.ok(r.newsBottom <= r.barTop + 1, `${theme}: the news row ends above the play bar`);
    assert.deepEqual([r.barHeight, r.titleHeight, r.railWidth], [108, 56, 224]);
    assert.deepEqual(r.win, [4, 4, 1032, 672], "the window block keeps its 4 px margin");
    await context.close();
  }
});

// Every shown text of the window whose box is narrower than the text (cut off, or spilling out
// of its box): "<box> <text>" for each.
function textsThatDoNotFit() {
  const out = new Set();
  const walker = document.createTreeWalker(document.querySelector(".win"), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement.checkVisibility()) continue;
    let box = node.parentElement;
    while (box.clientWidth === 0 && box.parentElement) box = box.parentElement;  // an inline element
    const clipped = getComputedStyle(box).overflowY !== "visible";
    if (box.scrollWidth > box.clientWidth || (clipped && box.scrollHeight > box.clientHeight)) {
      out.add(`${box.id || box.className} ${box.scrollWidth}x${box.scrollHeight} in ${box.clientWidth}x${box.clientHeight}: ${node.textContent.trim()}`);
    }
  }
  return [...out];
}

test("every text of the home view fits its box in en, uk and ru, from the smallest window up", async () => {
  const sizes = [
    { width: 1040, height: 680 },
    { width: 1180, height: 720 },
    { width: 1920, height: 1080 },
  ];
  for (const viewport of sizes) {
    for (const language of ["en", "uk", "ru"]) {
      const { page, context } = await openPage(chromium.browser, server.url, { viewport, storage: { "tarnell.language": language } });
      assert.equal(await page.evaluate(() => QvI18N.getLanguage()), language);
      assert.deepEqual(await page.evaluate(textsThatDoNotFit), [], `${language} at ${viewport.width} x ${viewport.height}`);
      await context.close();
    }
  }
});

test("the release-notes card shows only with note lines and a latest version", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { storage: { "tarnell.language": "ru" } });
  const card = () =>
    page.evaluate(() => {
      const el = document.getElementById("notes-card");
      if (!el.checkVisibility()) return null;
      return {
        title: document.getElementById("notes-title").textContent,
        lines: [...document.querySelectorAll("#notes-list li")].map((li) => li.textContent),
        markup: document.querySelectorAll("#notes-list li *").length,
      };
    });
  const titleMarks = () =>
    page.evaluate(() => [...document.querySelectorAll(".news-card__title")].map((n) => getComputedStyle(n, "::before").content));
  // Before any state and with states that lack lines or a version: no card, and no title stand-in.
  assert.equal(await card(), null);
  assert.deepEqual(new Set(await titleMarks()), new Set(["none"]));
  const twelve = Array.from({ length: 12 }, (_, i) => `Line ${i + 1}`);
  for (const data of [
    { latestVersion: "1.4.0" },
    { latestVersion: "1.4.0", notes: {} },
    { latestVersion: "1.4.0", notes: { ru: [], en: [] } },
    { notes: { ru: ["Новое"] } },
    { latestVersion: "", notes: { ru: ["Новое"] } },
  ]) {
    await emit(page, { type: "state", data });
    assert.equal(await card(), null, JSON.stringify(data));
  }
  // The page language's lines, at most eight, as plain text.
  await emit(page, { type: "state", data: { latestVersion: "1.4.0", notes: { ru: ["<b>Новое</b>", ...twelve], en: ["New"] } } });
  assert.deepEqual(await card(), { title: "Что нового в 1.4.0", lines: ["<b>Новое</b>", ...twelve.slice(0, 7)], markup: 0 });
  // English lines when the page language has none; a language switch renders the card again.
  await emit(page, { type: "state", data: { latestVersion: "1.4.1", notes: { en: ["Faster checks"] } } });
  assert.deepEqual(await card(), { title: "Что нового в 1.4.1", lines: ["Faster checks"], markup: 0 });
  await page.evaluate(() => QvI18N.setLanguage("en"));
  assert.equal((await card()).title, "What's new in 1.4.1");
  // A later state without lines hides it again.
  await emit(page, { type: "state", data: { latestVersion: "1.4.1", notes: {} } });
  assert.equal(await card(), null);
  await context.close();
});

test("home news cards keep the height of their content, covers on one row, at any window size", async () => {
  const dir = await screenshotDir();
  for (const viewport of [{ width: 1040, height: 680 }, { width: 1920, height: 1080 }]) {
    for (const notes of [false, true]) {
      const { page, context } = await openPage(chromium.browser, server.url, { viewport });
      if (notes) await emit(page, { type: "state", data: { latestVersion: "1.4.0", notes: { en: ["Faster checks", "New map"] } } });
      const r = await page.evaluate(() =>
        [...document.querySelectorAll("#home-news .news-card")]
          .filter((card) => card.checkVisibility())
          .map((card) => {
            const cover = card.querySelector(".news-card__cover").getBoundingClientRect();
            // The body's own content: from its top to the end of its last child and its padding.
            const body = card.querySelector(".news-card__body");
            const last = [...body.children].filter((child) => child.checkVisibility()).pop();
            const text = last.getBoundingClientRect().bottom - body.getBoundingClientRect().top + parseFloat(getComputedStyle(body).paddingBottom);
            const box = card.getBoundingClientRect();
            return { top: Math.round(cover.top), cover: Math.round(cover.height), card: box.height, content: cover.height + text + 2 };
          })
      );
      const label = `${viewport.width} x ${viewport.height}${notes ? " with notes" : ""}`;
      assert.equal(r.length, 3, `${label}: three cards in the row`);
      // The cards of the row share its rows, so each is as tall as the tallest content.
      const tallest = Math.max(...r.map((card) => card.content));
      for (const card of r) {
        assert.ok(card.cover >= 88, `${label}: cover ${card.cover} px`);
        assert.ok(Math.abs(card.card - tallest) <= 1, `${label}: card ${card.card} px for ${tallest} px of content`);
      }
      assert.equal(new Set(r.map((card) => `${card.top} ${card.cover}`)).size, 1, `${label}: covers on one row`);
      if (viewport.width === 1920) await page.screenshot({ path: join(dir, `home-${notes ? "notes" : "plain"}-1920x1080.png`) });
      await context.close();
    }
  }
});

test("the hidden attribute wins over display rules", async () => {
  const { page, context } = await openPage(chromium.browser, server.url);
  const r = await page.evaluate(() => {
    const strip = document.getElementById("launcher-update");
    strip.hidden = false;
    const shown = getComputedStyle(strip).display;
    strip.hidden = true;
    const el = document.createElement("div");
    el.className = "play tool btn";
    el.style.display = "flex";
    el.hidden = true;
    document.body.appendChild(el);
    return [shown, getComputedStyle(strip).display, getComputedStyle(el).display];
  });
  assert.deepEqual(r, ["flex", "none", "none"]);
  await context.close();
});

test("with reduced motion no spinner turns and no bar sheen moves", async () => {
  const probe = () =>
    document.body.insertAdjacentHTML(
      "beforeend",
      '<span class="spinner" id="probe-spin"></span><div class="bar is-active" id="probe-bar"><div class="bar__fill" style="width:50%"></div></div><div class="tool is-spinning" id="probe-tool"><svg class="ic"></svg></div>'
    );
  const read = () => ({
    spin: getComputedStyle(document.getElementById("probe-spin")).animationName,
    sheen: getComputedStyle(document.querySelector("#probe-bar .bar__fill"), "::after").animationName,
    tool: getComputedStyle(document.querySelector("#probe-tool .ic")).animationName,
    transition: getComputedStyle(document.querySelector(".rail__item")).transitionDuration,
  });
  const moving = await openPage(chromium.browser, server.url);
  await moving.page.evaluate(probe);
  assert.deepEqual(await moving.page.evaluate(read), { spin: "spin", sheen: "sheen", tool: "spin", transition: "0.15s, 0.15s" });
  await moving.context.close();
  const still = await openPage(chromium.browser, server.url, { reducedMotion: "reduce" });
  await still.page.evaluate(probe);
  const r = await still.page.evaluate(read);
  assert.deepEqual([r.spin, r.sheen, r.tool], ["none", "none", "none"]);
  assert.match(r.transition, /^0s/);
  await still.context.close();
});

test("the window frame and the light tokens", async () => {
  const { page, context } = await openPage(chromium.browser, server.url, { colorScheme: "light" });
  const r = await page.evaluate(() => {
    const frame = getComputedStyle(document.body, "::after");
    const root = getComputedStyle(document.documentElement);
    return {
      frame: [frame.position, frame.zIndex, frame.pointerEvents, frame.borderTopWidth, frame.borderTopColor],
      body: getComputedStyle(document.body).backgroundColor,
      tokens: ["--ivory", "--gold", "--bg", "--s2", "--bad"].map((t) => root.getPropertyValue(t).trim()),
    };
  });
  assert.deepEqual(r.frame, ["fixed", "99999", "none", "1px", "rgba(155, 111, 30, 0.52)"]);
  assert.equal(r.body, "rgb(218, 210, 194)");
  assert.deepEqual(r.tokens, ["#18222f", "#9b6f1e", "#ece8de", "#ffffff", "#c23b2a"]);
  await context.close();
});
