// Browser test harness for the page: a static server for ui/ that sends the production security
// policy, Debian's Chromium driven by playwright-core, and a fake desktop-shell page API.
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { accessSync, constants, readFileSync } from "node:fs";
import { delimiter, dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { before, after } from "node:test";

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const UI = join(ROOT, "ui");
export const BUILD = join(ROOT, "build");

/** The page's security policy, the same one-line text the shell sends. */
export const CSP = readFileSync(join(ROOT, "src", "webhost", "content-security-policy.txt"), "utf8").trim();

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

/** Serves ui/ on 127.0.0.1 with a random port. `overrides` maps a URL path to a body. */
export async function startServer({ overrides = {} } = {}) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    requests.push(path);
    const headers = { "Content-Security-Policy": CSP, "Cache-Control": "no-store" };
    if (Object.prototype.hasOwnProperty.call(overrides, path)) {
      const body = overrides[path];
      res.writeHead(200, { ...headers, "Content-Type": TYPES[extname(path)] || "application/octet-stream" });
      res.end(body);
      return;
    }
    if (path === "/favicon.ico") {
      // Chromium's own favicon probe; the page names no icon and the shell's web view asks none.
      res.writeHead(204, headers).end();
      return;
    }
    const relative = path === "/" ? "index.html" : path.slice(1);
    const file = normalize(join(UI, relative));
    if (file !== UI && !file.startsWith(UI + sep)) {
      res.writeHead(403, headers).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { ...headers, "Content-Type": TYPES[extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404, { ...headers, "Content-Type": "text/plain" }).end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error(`none of ${names.join(", ")} found on PATH`);
}

/**
 * Starts Debian's Chromium headless; returns { browser, close }. Playwright gives every launch a
 * fresh temporary --user-data-dir of its own and removes it on close (it refuses one passed in).
 */
export async function launchBrowser() {
  // Playwright adds --headless (headless: true) and --no-sandbox (chromiumSandbox: false) itself.
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: findOnPath(["chromium", "chromium-browser"]),
    headless: true,
    args,
    // The sandbox stays on unless running as root, where Chromium refuses to start with it.
    chromiumSandbox: !root,
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// The fake shell page API, injected before any page script runs. It records every invoke call
// and lets the test emit host events. `mode` picks its behaviour:
//   "ok"           listen and invoke resolve
//   "late"         listen resolves only when the test calls __shellTest.settle()
//   "listenFails"  listen rejects
//   "invokeFails"  invoke rejects
function fakeShell(mode) {
  const calls = [];
  const handlers = new Map();
  let settle;
  const settled = mode === "late" ? new Promise((resolve) => (settle = resolve)) : Promise.resolve();
  window.tarnellShell = {
    listen(event, handler) {
      if (mode === "listenFails") return Promise.reject(new Error("no events"));
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return settled.then(() => () => {});
    },
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (mode === "invokeFails") return Promise.reject(new Error("refused"));
      return Promise.resolve(null);
    },
  };
  window.__shellTest = {
    calls,
    settle: () => settle && settle(),
    emit(event, payload) {
      for (const handler of handlers.get(event) || []) handler(payload);
    },
    listeners: (event) => (handlers.get(event) || []).length,
  };
}

/**
 * Opens the page in a fresh context. Options: shell (mode of the fake shell API, or null for
 * none), colorScheme, storage (local-storage entries set before load), cookies, locale,
 * languages (navigator.languages), reducedMotion, viewport, init (a function run in the page
 * before its scripts), clock (install Playwright's fake clock starting at this time).
 * Returns { page, context, errors, csp } where errors collects console errors and page errors and
 * csp collects security-policy violations.
 */
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1040, height: 680 },
    colorScheme: options.colorScheme || "dark",
    reducedMotion: options.reducedMotion || "no-preference",
    locale: options.locale || "en-US",
  });
  if (options.cookies) {
    await context.addCookies(options.cookies.map((cookie) => ({ url, ...cookie })));
  }
  const errors = [];
  const csp = [];
  await context.addInitScript(
    ({ storage, languages }) => {
      if (storage && !sessionStorage.getItem("__seeded")) {
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
        sessionStorage.setItem("__seeded", "1");
      }
      if (languages) {
        Object.defineProperty(Navigator.prototype, "languages", { get: () => languages.slice(), configurable: true });
        Object.defineProperty(Navigator.prototype, "language", { get: () => languages[0], configurable: true });
      }
      window.__csp = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        window.__csp.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
      // The theme class as it stood when the body began, before anything could be painted.
      window.__themeAtBody = null;
      new MutationObserver((_, observer) => {
        if (document.body) {
          window.__themeAtBody = document.documentElement.classList.contains("theme-light") ? "light" : "dark";
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    },
    { storage: options.storage || null, languages: options.languages || null }
  );
  if (options.init) await context.addInitScript(options.init);
  if (options.shell !== null) {
    await context.addInitScript(fakeShell, options.shell || "ok");
  }
  // A fake clock (Playwright's) for timers and the page clock; options.clock is its start time.
  if (options.clock !== undefined) await context.clock.install({ time: options.clock });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
    if (/Content Security Policy|Content-Security-Policy/i.test(message.text())) csp.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error && error.stack ? error.stack : error)));
  await page.goto(url, { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready);
  // The fake clock flows until paused; tests move it on themselves from a minute after its start.
  if (options.clock !== undefined) await page.clock.pauseAt(new Date(options.clock).getTime() + 60000);
  const violations = await page.evaluate(() => window.__csp.slice());
  csp.push(...violations);
  return { page, context, errors, csp };
}

/** The dispatch calls the fake shell recorded so far. */
export function dispatched(page) {
  return page.evaluate(() => window.__shellTest.calls.slice());
}

/** Emits one "launcher-message" event with the given payload through the fake shell. */
export function emit(page, payload) {
  return page.evaluate((value) => window.__shellTest.emit("launcher-message", value), payload);
}

export async function screenshotDir() {
  const dir = join(BUILD, "ui-screenshots");
  await mkdir(dir, { recursive: true });
  return dir;
}

/**
 * Starts one server and one browser for the calling test file, before its first test, and stops
 * them after its last. The returned object's `server` and `chromium` are set once started.
 */
export function sharedBrowser() {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.chromium = await launchBrowser();
  });
  after(async () => {
    await shared.chromium?.close();
    await shared.server?.close();
  });
  return shared;
}
