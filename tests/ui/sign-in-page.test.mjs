// The page the browser shows when the account site sends it back to the launcher: the answer is
// made by the launcher's own code (the sign_in_page program of the C++ build) and served byte for
// byte on a raw socket, as the return listener sends it, then opened in Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { BUILD, launchBrowser, openPage } from "./harness.mjs";

const PROGRAM = join(process.env.TARNELL_BUILD_DIR || join(BUILD, "release"), "tests", "sign_in_page");
const ID = "d".repeat(64);
const CODE = "e".repeat(32) + "1".repeat(32);

function answerFor(language, success, theme = "auto") {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is missing: build the release build first (bash scripts/build.sh release)`);
  return execFileSync(PROGRAM, [language, success ? "success" : "failure", theme]);
}

// The answer with a script element of its own put into the page; Content-Length follows the page.
function withForeignScript(answer) {
  const text = answer.toString("utf8");
  const split = text.indexOf("\r\n\r\n");
  const page = text.slice(split + 4).replace("</main>", "</main><script>window.__foreign = 1;</script>");
  assert.ok(page.includes("__foreign"), "the page has a main element to put the script after");
  const head = text.slice(0, split).replace(/\r\nContent-Length: \d+/, `\r\nContent-Length: ${Buffer.byteLength(page)}`);
  return Buffer.from(`${head}\r\n\r\n${page}`, "utf8");
}

// One raw listener: every request for the return path gets the current answer, anything else 404.
let server;
let port;
let current = Buffer.alloc(0);
const seen = [];
let chromium;

before(async () => {
  server = createServer((socket) => {
    let head = "";
    socket.on("data", (chunk) => {
      head += chunk.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      const target = head.split(" ")[1];
      // Chromium's own favicon probe is not the page's doing.
      if (target !== "/favicon.ico") seen.push(target);
      if (target === `/launcher/return/${ID}/${CODE}`) socket.end(current);
      else socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    });
    socket.on("error", () => {});
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
  await new Promise((resolve) => server.close(resolve));
});

async function open(answer, colorScheme = "dark") {
  current = answer;
  seen.length = 0;
  const loaded = await openPage(chromium.browser, `http://127.0.0.1:${port}/launcher/return/${ID}/${CODE}`, {
    shell: null,
    colorScheme,
  });
  const requests = [];
  loaded.page.on("request", (request) => requests.push(request.url()));
  return { ...loaded, requests };
}

async function readPage(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.querySelector("h1#result")?.textContent,
    text: document.querySelector("section.card > p:not(.return-hint)")?.textContent,
    hint: document.querySelector(".return-hint")?.textContent.replace(/\s+/g, " ").trim() ?? null,
    keys: [...document.querySelectorAll(".return-hint kbd span")].map((span) => span.textContent),
    card: document.querySelector("section.card")?.className,
    path: location.pathname,
    pictures: [...document.images].map((img) => ({ src: img.src.slice(0, 22), ok: img.complete && img.naturalWidth > 0 })),
    fonts: [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family),
  }));
}

const TABLE = [
  ["en", true, "Sign-in confirmed", "You can close this tab.", "Return to the launcher"],
  ["en", false, "Couldn’t complete sign-in", "Try signing in again from the Tarnell launcher.", null],
  ["ru", true, "Вход подтверждён", "Эту вкладку можно закрыть.", "Вернуться в лаунчер"],
  ["ru", false, "Не удалось завершить вход", "Повторите вход из лаунчера Tarnell.", null],
  ["uk", true, "Вхід підтверджено", "Цю вкладку можна закрити.", "Повернутися до лаунчера"],
  ["zh", false, "未能完成登录", "请在 Tarnell 启动器中重新登录。", null],
  ["ko", true, "로그인이 확인되었습니다", "이 탭을 닫아도 됩니다.", "런처로 돌아가기"],
  ["de", true, "Sign-in confirmed", "You can close this tab.", "Return to the launcher"],
];

test("the result page shows its texts, runs its one script and loads nothing from outside", async () => {
  for (const [language, success, heading, text, hint] of TABLE) {
    const { page, context, errors, csp, requests } = await open(answerFor(language, success));
    const shown = await readPage(page);
    const label = `${language} ${success ? "success" : "failure"}`;
    assert.equal(shown.lang, language === "de" ? "en" : language, label);
    assert.equal(shown.heading, heading, label);
    assert.equal(shown.title, `${heading} · Tarnell`, label);
    assert.equal(shown.text, text, label);
    assert.equal(shown.card, success ? "card success" : "card failure", label);
    if (hint) {
      assert.equal(shown.hint, `${hint} Alt+Tab`, label);
      assert.deepEqual(shown.keys, ["Alt", "Tab"], label);
    } else {
      assert.equal(shown.hint, null, label);
    }
    // The listed script ran: the return code is gone from the address bar.
    assert.equal(shown.path, "/", label);
    assert.deepEqual(csp, [], label);
    // Chromium reports the failure page's own 503 status on the console; nothing else may fail.
    const failures = errors.filter((line) => success || !/status of 503/.test(line));
    assert.deepEqual(failures, [], label);
    // Both pictures and the type faces come from the page itself.
    assert.equal(shown.pictures.length, 2, label);
    for (const picture of shown.pictures) {
      assert.ok(picture.src.startsWith("data:image/"), `${label}: ${picture.src}`);
      assert.ok(picture.ok, `${label}: a picture did not decode`);
    }
    assert.ok(shown.fonts.includes("Manrope"), `${label}: ${shown.fonts}`);
    assert.deepEqual(seen, [`/launcher/return/${ID}/${CODE}`], `${label}: only the page itself was fetched`);
    assert.deepEqual(requests.filter((url) => !url.endsWith("/favicon.ico")), [], label);
    await context.close();
  }
});

test("the page's policy blocks an inline script it does not list, and still runs its own", async () => {
  const { page, context, csp } = await open(withForeignScript(answerFor("ru", true)));
  const state = await page.evaluate(() => ({ foreign: window.__foreign ?? null, path: location.pathname }));
  assert.equal(state.foreign, null, "the foreign script ran");
  assert.equal(state.path, "/", "the page's own script was blocked too");
  assert.ok(
    csp.some((line) => line.startsWith("script-src")),
    `the browser reported the blocked script: ${JSON.stringify(csp)}`
  );
  await context.close();
});

test("the page takes the launcher's theme, and the browser's preference in the automatic one", async () => {
  const cases = [
    ["light", "dark", "light"],
    ["dark", "light", "dark"],
    ["auto", "light", "light"],
    ["auto", "dark", "dark"],
  ];
  for (const [theme, browserPrefers, shown] of cases) {
    const { page, context } = await open(answerFor("en", true, theme), browserPrefers);
    const look = await page.evaluate(() => ({
      scheme: getComputedStyle(document.documentElement).colorScheme,
      ink: getComputedStyle(document.body).backgroundColor,
    }));
    const label = `theme ${theme}, browser prefers ${browserPrefers}`;
    assert.equal(look.scheme, shown, label);
    assert.equal(look.ink, shown === "light" ? "rgb(243, 239, 230)" : "rgb(11, 15, 20)", label);
    await context.close();
  }
});
