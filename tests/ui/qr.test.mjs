// The QR encoder of the pairing link: versions and capacity, read back by zbarimg from rendered PNG
// pictures for every version and mask it uses, module for module against qrencode when both pick
// the same mask, and the SVG picture.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import vm from "node:vm";
import { UI } from "./harness.mjs";

function loadEncoder() {
  const sandbox = { window: {}, TextEncoder };
  vm.runInNewContext(readFileSync(join(UI, "qr.js"), "utf8"), sandbox);
  const encoder = sandbox.window.QvQr;
  // Results are copied out of the script's own realm so that strict comparisons see plain arrays.
  return {
    encodeMatrix: (text) => JSON.parse(JSON.stringify(encoder.encodeMatrix(text))),
    renderQrSvg: (...args) => encoder.renderQrSvg(...args),
  };
}
const qr = loadEncoder();

// ---------- PNG of a matrix (8-bit grey, no filter) ----------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
}

function png(modules, { scale = 4, quiet = 4 } = {}) {
  const side = (modules.length + 2 * quiet) * scale;
  const raw = Buffer.alloc(side * (side + 1), 0xff);
  for (let y = 0; y < side; y++) {
    raw[y * (side + 1)] = 0; // filter type none
    const r = Math.floor(y / scale) - quiet;
    for (let x = 0; x < side; x++) {
      const c = Math.floor(x / scale) - quiet;
      if (r >= 0 && c >= 0 && r < modules.length && c < modules.length && modules[r][c]) raw[y * (side + 1) + 1 + x] = 0;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const scratch = mkdtempSync(join(tmpdir(), "qr-test-"));
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
let pictures = 0;

/** The bytes zbarimg reads from the matrix drawn as a PNG picture (binary output: no line end). */
function readBack(modules) {
  const file = join(scratch, `symbol-${pictures++}.png`);
  writeFileSync(file, png(modules));
  const out = execFileSync("zbarimg", ["--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary", file], { stdio: ["ignore", "pipe", "pipe"] });
  return out;
}

// The mask number held in the format information; both copies must agree and be valid for level M.
function maskOf(modules) {
  const size = modules.length;
  const first = [];
  for (let i = 0; i <= 5; i++) first.push(modules[i][8]);
  first.push(modules[7][8], modules[8][8], modules[8][7]);
  for (let i = 9; i < 15; i++) first.push(modules[8][14 - i]);
  const second = [];
  for (let i = 0; i < 8; i++) second.push(modules[8][size - 1 - i]);
  for (let i = 8; i < 15; i++) second.push(modules[size - 15 + i][8]);
  assert.deepEqual(second, first, "the two format copies differ");
  const bits = first.reduce((value, bit, i) => value | (bit << i), 0) ^ 0x5412;
  assert.equal(bits >>> 13, 0, "level M");
  return (bits >>> 10) & 7;
}

// The longest pairing link: the built-in streaming address, a 9-digit code and a 32-byte key.
const LONGEST_LINK = "https://stream.tarnell.games/#code=987654321&key=" + Buffer.alloc(32, 0xfb).toString("base64url");

test("versions follow the payload's UTF-8 length; over 106 bytes throws", () => {
  const cases = [
    ["", 1],
    ["a".repeat(14), 1],
    ["a".repeat(15), 2],
    ["я".repeat(7), 1],
    ["я".repeat(8), 2],
    ["a".repeat(26), 2],
    ["a".repeat(27), 3],
    ["a".repeat(42), 3],
    ["a".repeat(43), 4],
    ["a".repeat(62), 4],
    ["a".repeat(63), 5],
    ["a".repeat(84), 5],
    ["a".repeat(85), 6],
    ["a".repeat(106), 6],
    [LONGEST_LINK, 6],
  ];
  for (const [text, version] of cases) {
    const m = qr.encodeMatrix(text);
    assert.equal(m.version, version, `${text.length} characters`);
    assert.equal(m.size, 17 + 4 * version);
    assert.equal(m.modules.length, m.size);
    assert.ok(m.modules.every((row) => row.length === m.size && row.every((v) => v === 0 || v === 1)));
  }
  assert.equal(LONGEST_LINK.length, 92);
  assert.equal(qr.encodeMatrix(undefined).version, 1);
  assert.throws(() => qr.encodeMatrix("a".repeat(107)), { message: "QR payload exceeds supported length" });
  assert.throws(() => qr.encodeMatrix("я".repeat(54)), { message: "QR payload exceeds supported length" });
  assert.throws(() => qr.renderQrSvg("a".repeat(107)), { message: "QR payload exceeds supported length" });
});

test("a table of texts reads back from the rendered picture", () => {
  const texts = [
    "",
    "1",
    "Hello, Tarnell",
    "https://stream.tarnell.games/#code=123456789&key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    LONGEST_LINK,
    "Привет, мир! Пароль: ёжик",
    "x".repeat(106),
    "\u0000\u00ff tab\tnew\nline",
    "汉字 한국어 ✓",
  ];
  for (const text of texts) {
    const m = qr.encodeMatrix(text);
    assert.deepEqual(readBack(m.modules), Buffer.from(text, "utf8"), JSON.stringify(text));
  }
});

test("every version with every mask reads back", () => {
  const ranges = [null, [1, 14], [15, 26], [27, 42], [43, 62], [63, 84], [85, 106]];
  // Letters of one, two and three UTF-8 bytes: plain ASCII keeps every byte's top bit clear, and
  // the checkerboard mask then hardly ever wins on the larger versions.
  const alphabet = [..."ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_#=&/:.ЁЖЯжяё€ßøÿ\u0001\u007f~ "];
  const bytes = (text) => Buffer.byteLength(text, "utf8");
  let seed = 7;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  for (let version = 1; version <= 6; version++) {
    const [low, high] = ranges[version];
    const found = new Map();
    for (let attempt = 0; attempt < 4000 && found.size < 8; attempt++) {
      const length = low + Math.floor(random() * (high - low + 1));
      let text = "";
      while (bytes(text) < length) {
        const letter = alphabet[Math.floor(random() * alphabet.length)];
        text += bytes(text + letter) <= length ? letter : "a";
      }
      const m = qr.encodeMatrix(text);
      assert.equal(m.version, version);
      const mask = maskOf(m.modules);
      if (!found.has(mask)) found.set(mask, { text, modules: m.modules });
    }
    assert.deepEqual([...found.keys()].sort(), [0, 1, 2, 3, 4, 5, 6, 7], `masks found for version ${version}`);
    for (const [mask, { text, modules }] of found) {
      assert.deepEqual(readBack(modules), Buffer.from(text, "utf8"), `version ${version}, mask ${mask}`);
    }
  }
});

// qrencode's matrix (byte mode, level M, no margin), rows of 0 and 1.
function reference(text) {
  const out = execFileSync("qrencode", ["-8", "-l", "M", "-m", "0", "-t", "ASCII", "-o", "-"], { input: Buffer.from(text, "utf8"), stdio: ["pipe", "pipe", "pipe"] }).toString("utf8");
  return out
    .split("\n")
    .filter((line) => line.length > 0)
    .map((line) => Array.from({ length: line.length / 2 }, (_, i) => (line[2 * i] === "#" ? 1 : 0)));
}

test("the matrix matches qrencode's wherever both choose the same mask", () => {
  let compared = 0;
  const versions = new Set();
  for (let n = 0; n < 200; n++) {
    const text = "https://stream.tarnell.games/#code=" + String(100000000 + n * 7919) + "&key=" + Buffer.alloc(32, n).toString("base64url").slice(0, (n * 13) % 44);
    for (const sample of [text, text.slice(0, 1 + ((n * 37) % text.length))]) {
      const ours = qr.encodeMatrix(sample);
      const theirs = reference(sample);
      assert.equal(theirs.length, ours.size, `size for ${JSON.stringify(sample)}`);
      if (maskOf(theirs) !== maskOf(ours.modules)) continue;
      assert.deepEqual(ours.modules, theirs, JSON.stringify(sample));
      compared++;
      versions.add(ours.version);
    }
  }
  assert.ok(compared >= 50, `only ${compared} matrices had the same mask`);
  assert.deepEqual([...versions].sort(), [1, 2, 3, 4, 5, 6]);
});

test("the SVG picture: view box with the quiet zone, one unit square per dark module", () => {
  const svg = qr.renderQrSvg("hello");
  const m = qr.encodeMatrix("hello");
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 29 29" shape-rendering="crispEdges" role="img" aria-label="QR">/);
  assert.match(svg, /<rect width="29" height="29" fill="#ffffff"\/>/);
  const squares = [...svg.matchAll(/M(\d+),(\d+)h1v1h-1z/g)].map(([, x, y]) => [Number(x), Number(y)]);
  const dark = [];
  m.modules.forEach((row, r) => row.forEach((v, c) => v && dark.push([c + 4, r + 4])));
  assert.deepEqual(squares, dark);
  assert.match(svg, /<path fill="#11161d" d="M/);
  assert.match(qr.renderQrSvg("hello", 0), /viewBox="0 0 21 21"/);
  assert.match(qr.renderQrSvg("hello", 2), /viewBox="0 0 25 25".*M2,2h1v1h-1z/);
});
