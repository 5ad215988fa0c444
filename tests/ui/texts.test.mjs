// Locale tables: every key the page uses exists in en, uk and ru, and no table strays from the base.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";
import { UI } from "./harness.mjs";

const BASES = ["en", "uk", "ru", "es", "pt", "zh", "ko"];

function loadTables() {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  for (const file of [...BASES.map((c) => `locales/${c}.js`), "launcher-locales.js", "stream-locales.js"]) {
    vm.runInContext(readFileSync(join(UI, file), "utf8"), sandbox, { filename: file });
  }
  return sandbox.window.Qv_LOCALES;
}

const tables = loadTables();
const placeholders = (text) => [...String(text).matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

function keysUsedByPage() {
  const used = new Set();
  const html = readFileSync(join(UI, "index.html"), "utf8");
  for (const m of html.matchAll(/data-i18n(?:-aria-label|-title|-alt|-content)?="([^"]+)"/g)) used.add(m[1]);
  // The page controller and the download details prefix their keys with "launcher."; the picker asks for site keys.
  const views = ["site-content.js", "accounts.js", "settings-view.js", "setup-dialogs.js"];
  for (const [file, prefix] of [["launcher.js", "launcher."], ["download-details.js", "launcher."], ["language-menu.js", ""], ...views.map((v) => [v, "launcher."])]) {
    const source = readFileSync(join(UI, file), "utf8");
    for (const m of source.matchAll(/\bt\(\s*"([^"]+)"(?!\s*\+)/g)) used.add(prefix + m[1]);
  }
  // The views also name keys in tables and key builders: every quoted key of the page's groups.
  const groups = "server|hero|news|startup|account|gameAccounts|settings|setup|mode|client|error|notice|play|nav";
  for (const file of views) {
    const source = readFileSync(join(UI, file), "utf8");
    for (const m of source.matchAll(new RegExp(`"((?:${groups})\\.[A-Za-z0-9.]*[A-Za-z0-9])"`, "g"))) used.add("launcher." + m[1]);
  }
  for (const role of ["admin", "gm", "moderator", "developer", "support", "tester"]) used.add("launcher.account.kind." + role);
  for (const kind of ["urgent", "promotion", "event"]) used.add("launcher.startup." + kind);
  return used;
}

test("every key the page uses has a text in en, uk and ru", () => {
  const used = keysUsedByPage();
  assert.ok(used.size > 60, "the page's keys were found");
  for (const code of ["en", "uk", "ru"]) {
    const missing = [...used].filter((key) => {
      const text = tables[code].messages[key];
      return typeof text !== "string" || text === "";
    });
    assert.deepEqual(missing, [], `keys without a ${code} text`);
  }
});

test("the launcher and streaming texts are complete in en, uk and ru", () => {
  const launcherKeys = (code) => Object.keys(tables[code].messages).filter((k) => k.startsWith("launcher.") && !k.startsWith("launcher.stream."));
  const streamKeys = (code) => Object.keys(tables[code].messages).filter((k) => k.startsWith("launcher.stream."));
  assert.equal(launcherKeys("en").length, 316);
  assert.equal(streamKeys("en").length, 44);
  for (const code of ["uk", "ru"]) {
    assert.deepEqual(launcherKeys(code).sort(), launcherKeys("en").sort(), `${code} launcher keys`);
    assert.deepEqual(streamKeys(code).sort(), streamKeys("en").sort(), `${code} streaming keys`);
  }
  for (const code of ["en", "uk", "ru"]) {
    for (const [key, text] of Object.entries(tables[code].messages)) {
      if (key.startsWith("launcher.")) {
        assert.equal(typeof text, "string", `${code} ${key}`);
        assert.notEqual(text.trim(), "", `${code} ${key} is empty`);
        assert.doesNotMatch(text, /<[a-z/!]/i, `${code} ${key} holds markup`);
      }
    }
  }
});

test("no table has keys the base lacks, and placeholders agree with English", () => {
  const base = tables.en.messages;
  for (const code of BASES) {
    const extra = Object.keys(tables[code].messages).filter((key) => !(key in base));
    assert.deepEqual(extra, [], `${code} keys that English lacks`);
    for (const [key, text] of Object.entries(tables[code].messages)) {
      if (typeof text === "string" && key.startsWith("launcher.")) {
        assert.deepEqual(placeholders(text), placeholders(base[key]), `${code} ${key} placeholders`);
      }
    }
  }
});

test("prepared languages carry the base keys with no texts and are not ready", () => {
  const baseKeys = Object.keys(tables.en.messages).filter((k) => !k.startsWith("launcher.") && k !== "meta.title");
  const names = { es: "Español", pt: "Português", zh: "中文", ko: "한국어" };
  for (const code of ["es", "pt", "zh", "ko"]) {
    const entry = tables[code];
    assert.equal(entry.ready, false, code);
    assert.equal(entry.name, names[code]);
    assert.deepEqual(Object.keys(entry.messages).sort(), [...baseKeys, "meta.title"].sort(), `${code} keys`);
    assert.ok(Object.values(entry.messages).every((v) => v === null), `${code} texts are null`);
  }
  for (const code of ["en", "uk", "ru"]) assert.equal(tables[code].ready, true);
  assert.deepEqual(
    ["en", "uk", "ru"].map((c) => tables[c].messages["meta.title"]),
    ["Tarnell — Launcher", "Tarnell — Лаунчер", "Tarnell — Лаунчер"]
  );
});

test("texts that other parts rely on stand as given", () => {
  const m = (code, key) => tables[code].messages["launcher." + key];
  assert.equal(m("en", "notice.testDiagnostics"), m("en", "notice.errorReports"));
  assert.equal(m("ru", "notice.testDiagnostics"), m("ru", "notice.errorReports"));
  assert.equal(m("uk", "gameAccounts.delegated"), "Тимчасовий доступ");
  assert.equal(m("ru", "stream.windowFallback"), "Lineage II (PID {pid})");
  assert.equal(m("en", "error.generic"), "Something went wrong: {details}");
  assert.equal(m("ru", "error.busy"), "Дождитесь завершения текущей операции.");
});
