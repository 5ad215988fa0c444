// QR encoder of the pairing link (global QvQr): byte mode, error-correction level M, versions 1 to
// 6, mask chosen by penalty; gives the module matrix or an SVG picture of it.
(function () {
  "use strict";

  // Level M per version: [data codewords, EC codewords per block, blocks, alignment centres].
  const VERSIONS = [
    null,
    [16, 10, 1, []],
    [28, 16, 1, [6, 18]],
    [44, 26, 1, [6, 22]],
    [64, 18, 2, [6, 26]],
    [86, 24, 2, [6, 30]],
    [108, 16, 4, [6, 34]],
  ];
  const MAX_VERSION = 6;
  // Mode indicator (4 bits) and length (8 bits) take 12 bits; the rest of the data codewords
  // less 2 bytes is the payload a version holds: 14, 26, 42, 62, 84 and 106 bytes.
  const HEADER_BYTES = 2;
  const EC_LEVEL_M = 0; // level M is 00 in the format information
  const TOO_LONG = "QR payload exceeds supported length";

  // GF(256) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1, tables built once.
  const EXP = new Uint8Array(512);
  const LOG = new Uint8Array(256);
  (function () {
    let x = 1;
    for (let i = 0; i < 255; i++) {
      EXP[i] = x;
      LOG[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
  })();

  const mul = (a, b) => (a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]]);

  // Generator polynomial with the roots α^0 .. α^(n-1), highest coefficient first (monic, the
  // leading 1 left out).
  const generators = new Map();
  function generator(n) {
    if (generators.has(n)) return generators.get(n);
    let poly = [1];
    for (let i = 0; i < n; i++) {
      const next = new Array(poly.length + 1).fill(0);
      for (let j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= mul(poly[j], EXP[i]);
      }
      poly = next;
    }
    const result = poly.slice(1);
    generators.set(n, result);
    return result;
  }

  function errorCorrection(data, n) {
    const gen = generator(n);
    const rest = new Array(n).fill(0);
    for (const byte of data) {
      const factor = byte ^ rest.shift();
      rest.push(0);
      for (let i = 0; i < n; i++) rest[i] ^= mul(gen[i], factor);
    }
    return rest;
  }

  function utf8(text) {
    const value = text === undefined || text === null ? "" : String(text);
    return Array.from(new TextEncoder().encode(value));
  }

  function chooseVersion(length) {
    for (let v = 1; v <= MAX_VERSION; v++) if (length <= VERSIONS[v][0] - HEADER_BYTES) return v;
    throw new Error(TOO_LONG);
  }

  function dataCodewords(bytes, version) {
    const count = VERSIONS[version][0];
    const capacity = count * 8;
    const bits = [];
    const put = (value, length) => {
      for (let i = length - 1; i >= 0; i--) bits.push((value >>> i) & 1);
    };
    put(0b0100, 4);
    put(bytes.length, 8);
    for (const byte of bytes) put(byte, 8);
    put(0, Math.min(4, capacity - bits.length));
    put(0, (8 - (bits.length % 8)) % 8);
    const words = [];
    for (let i = 0; i < bits.length; i += 8) {
      let word = 0;
      for (let j = 0; j < 8; j++) word = (word << 1) | bits[i + j];
      words.push(word);
    }
    for (let pad = 0xec; words.length < count; pad ^= 0xec ^ 0x11) words.push(pad);
    return words;
  }

  function interleaved(words, version) {
    const [count, ecPerBlock, blocks] = VERSIONS[version];
    const perBlock = count / blocks;
    const data = [];
    const ec = [];
    for (let b = 0; b < blocks; b++) {
      const block = words.slice(b * perBlock, (b + 1) * perBlock);
      data.push(block);
      ec.push(errorCorrection(block, ecPerBlock));
    }
    const out = [];
    for (let i = 0; i < perBlock; i++) for (let b = 0; b < blocks; b++) out.push(data[b][i]);
    for (let i = 0; i < ecPerBlock; i++) for (let b = 0; b < blocks; b++) out.push(ec[b][i]);
    return out;
  }

  // The symbol under construction: modules[row][col] and which of them are function modules.
  function blankSymbol(version) {
    const size = 17 + 4 * version;
    const modules = Array.from({ length: size }, () => new Array(size).fill(0));
    const fixed = Array.from({ length: size }, () => new Array(size).fill(false));
    const set = (row, col, dark) => {
      modules[row][col] = dark ? 1 : 0;
      fixed[row][col] = true;
    };
    // Finder patterns with their separators (the light ring just outside).
    for (const [top, left] of [[0, 0], [0, size - 7], [size - 7, 0]]) {
      for (let r = -1; r <= 7; r++) {
        for (let c = -1; c <= 7; c++) {
          const row = top + r;
          const col = left + c;
          if (row < 0 || row >= size || col < 0 || col >= size) continue;
          const ring = Math.max(Math.abs(r - 3), Math.abs(c - 3));
          set(row, col, ring !== 2 && ring !== 4);
        }
      }
    }
    for (let i = 8; i < size - 8; i++) {
      set(6, i, i % 2 === 0);
      set(i, 6, i % 2 === 0);
    }
    const centres = VERSIONS[version][3];
    for (const row of centres) {
      for (const col of centres) {
        if (fixed[row][col]) continue; // meets a finder pattern
        for (let r = -2; r <= 2; r++) for (let c = -2; c <= 2; c++) set(row + r, col + c, Math.max(Math.abs(r), Math.abs(c)) !== 1);
      }
    }
    // Format-information areas (filled per mask) and the dark module.
    for (let i = 0; i <= 8; i++) {
      if (!fixed[8][i]) set(8, i, false);
      if (!fixed[i][8]) set(i, 8, false);
    }
    for (let i = 0; i < 8; i++) {
      set(8, size - 1 - i, false);
      set(size - 1 - i, 8, false);
    }
    set(4 * version + 9, 8, true);
    return { size, modules, fixed };
  }

  // The two-column zigzag from the bottom-right corner, skipping column 6 and function modules.
  function placeCodewords(symbol, codewords) {
    const { size, modules, fixed } = symbol;
    const total = codewords.length * 8;
    let i = 0;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      const upward = ((right + 1) & 2) === 0;
      for (let step = 0; step < size; step++) {
        const row = upward ? size - 1 - step : step;
        for (let j = 0; j < 2; j++) {
          const col = right - j;
          if (fixed[row][col]) continue;
          if (i < total) {
            modules[row][col] = (codewords[i >>> 3] >>> (7 - (i & 7))) & 1;
            i++;
          }
        }
      }
    }
  }

  const MASKS = [
    (r, c) => (r + c) % 2 === 0,
    (r) => r % 2 === 0,
    (r, c) => c % 3 === 0,
    (r, c) => (r + c) % 3 === 0,
    (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
    (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
    (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
    (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
  ];

  // 15 format bits: level and mask, BCH(15,5) remainder by 0x537, XOR 0x5412.
  function formatBits(mask) {
    const data = (EC_LEVEL_M << 3) | mask;
    let rest = data << 10;
    for (let bit = 14; bit >= 10; bit--) if ((rest >>> bit) & 1) rest ^= 0x537 << (bit - 10);
    return ((data << 10) | rest) ^ 0x5412;
  }

  function writeFormat(modules, size, mask) {
    const bits = formatBits(mask);
    const bit = (i) => (bits >>> i) & 1;
    // First copy around the top-left finder; bit 0 is the least significant.
    for (let i = 0; i <= 5; i++) modules[i][8] = bit(i);
    modules[7][8] = bit(6);
    modules[8][8] = bit(7);
    modules[8][7] = bit(8);
    for (let i = 9; i < 15; i++) modules[8][14 - i] = bit(i);
    // Second copy split between the top-right and bottom-left finders.
    for (let i = 0; i < 8; i++) modules[8][size - 1 - i] = bit(i);
    for (let i = 8; i < 15; i++) modules[size - 15 + i][8] = bit(i);
  }

  // A mask's penalty: runs of five or more modules of one colour in a row or column, 2 x 2 blocks
  // of one colour, and a dark share away from half. Finder-like patterns are not scored.
  function penalty(modules, size) {
    let score = 0;
    const runs = (get) => {
      for (let a = 0; a < size; a++) {
        let run = 1;
        for (let b = 1; b <= size; b++) {
          if (b < size && get(a, b) === get(a, b - 1)) {
            run++;
            continue;
          }
          if (run >= 5) score += 3 + (run - 5);
          run = 1;
        }
      }
    };
    runs((r, c) => modules[r][c]);
    runs((c, r) => modules[r][c]);
    let dark = 0;
    for (let r = 0; r < size; r++) {
      for (let c = 0; c < size; c++) {
        dark += modules[r][c];
        if (r + 1 < size && c + 1 < size) {
          const v = modules[r][c];
          if (modules[r][c + 1] === v && modules[r + 1][c] === v && modules[r + 1][c + 1] === v) score += 3;
        }
      }
    }
    const total = size * size;
    score += 10 * Math.floor(Math.abs(dark * 20 - total * 10) / total);
    return score;
  }

  function encodeMatrix(text) {
    const bytes = utf8(text);
    const version = chooseVersion(bytes.length);
    const symbol = blankSymbol(version);
    placeCodewords(symbol, interleaved(dataCodewords(bytes, version), version));
    const { size, fixed } = symbol;
    let best = null;
    let bestScore = Infinity;
    for (let mask = 0; mask < MASKS.length; mask++) {
      const modules = symbol.modules.map((row) => row.slice());
      for (let r = 0; r < size; r++) for (let c = 0; c < size; c++) if (!fixed[r][c] && MASKS[mask](r, c)) modules[r][c] ^= 1;
      writeFormat(modules, size, mask);
      const score = penalty(modules, size);
      if (score < bestScore) {
        bestScore = score;
        best = modules;
      }
    }
    return { size: size, version: version, modules: best };
  }

  function renderQrSvg(text, quietZone) {
    const quiet = quietZone === undefined ? 4 : Math.max(0, Math.floor(Number(quietZone)) || 0);
    const { size, modules } = encodeMatrix(text);
    const side = size + 2 * quiet;
    let path = "";
    for (let r = 0; r < size; r++) for (let c = 0; c < size; c++) if (modules[r][c]) path += "M" + (c + quiet) + "," + (r + quiet) + "h1v1h-1z";
    return (
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + side + " " + side + '" shape-rendering="crispEdges" role="img" aria-label="QR">' +
      '<rect width="' + side + '" height="' + side + '" fill="#ffffff"/>' +
      '<path fill="#11161d" d="' + path + '"/></svg>'
    );
  }

  window.QvQr = { encodeMatrix: encodeMatrix, renderQrSvg: renderQrSvg };
})();
