// Copies the page's type faces from node_modules into ui/assets/fonts and writes
// ui/assets/fonts.css for them. Run with `npm run fonts` after `npm ci`. The copied files are
// committed; a page test checks that they still equal what this step produces.
import { readFileSync, writeFileSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runInNewContext } from "node:vm";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

// family as the page names it, npm package, weights the page uses, and either the named subsets
// in declaration order or `names`: the languages whose own names the face must draw (the language
// menu lists the prepared Chinese and Korean tables by name, and no face of the page or of a
// typical Linux desktop holds those glyphs). For `names` only the package's numbered slices that
// hold a character of those names are copied, in the package's order.
const FACES = [
  {
    family: "Cormorant Garamond",
    pkg: "@fontsource-variable/cormorant-garamond",
    weights: "400 600",
    subsets: ["cyrillic-ext", "cyrillic", "vietnamese", "latin-ext", "latin"],
    licence: "OFL-cormorant-garamond.txt",
  },
  {
    family: "Manrope",
    pkg: "@fontsource-variable/manrope",
    weights: "400 700",
    subsets: ["cyrillic-ext", "cyrillic", "greek", "vietnamese", "latin-ext", "latin"],
    licence: "OFL-manrope.txt",
  },
  {
    family: "Noto Sans SC",
    pkg: "@fontsource-variable/noto-sans-sc",
    weights: "400 700",
    names: ["zh"],
    licence: "OFL-noto-sans-sc.txt",
  },
  {
    family: "Noto Sans KR",
    pkg: "@fontsource-variable/noto-sans-kr",
    weights: "400 700",
    names: ["ko"],
    licence: "OFL-noto-sans-kr.txt",
  },
];

/** The `name` of each locale table in ui/locales, by language code. */
export function languageNames(ui = join(root, "ui")) {
  const window = {};
  const names = {};
  for (const code of ["en", "uk", "ru", "es", "pt", "zh", "ko"]) {
    runInNewContext(readFileSync(join(ui, "locales", `${code}.js`), "utf8"), { window });
    names[code] = String(window.Qv_LOCALES[code].name);
  }
  return names;
}

// A unicode-range value as [first, last] code point pairs.
function parseRange(range) {
  return range.split(",").map((part) => {
    const [first, last] = part.trim().replace(/^U\+/i, "").split("-").map((hex) => parseInt(hex, 16));
    return [first, last ?? first];
  });
}

function covers(range, text) {
  const pairs = parseRange(range);
  return [...text].some((ch) => pairs.some(([first, last]) => ch.codePointAt(0) >= first && ch.codePointAt(0) <= last));
}

function unicodeRanges(pkgDir) {
  // The package's stylesheet holds one block per subset, each naming its file and range.
  const css = readFileSync(join(pkgDir, "index.css"), "utf8");
  const ranges = new Map();
  for (const block of css.split("@font-face").slice(1)) {
    const file = /url\(\.\/files\/([^)]+)\)/.exec(block)?.[1];
    const range = /unicode-range:\s*([^;]+);/.exec(block)?.[1];
    if (file && range) ranges.set(file, range.trim());  // in the package's order
  }
  return ranges;
}

/** Every file of ui/assets/fonts and ui/assets/fonts.css, as path (relative to ui/) to bytes. */
export function fontAssets(modulesDir = join(root, "node_modules"), names = languageNames()) {
  const files = new Map();
  const css = ["/* Type faces of the page (SIL Open Font License; licence texts in fonts/). */", ""];
  for (const face of FACES) {
    const pkgDir = join(modulesDir, face.pkg);
    const version = JSON.parse(readFileSync(join(pkgDir, "package.json"), "utf8")).version;
    const ranges = unicodeRanges(pkgDir);
    const base = face.pkg.split("/")[1];
    css.push(`/* ${face.family}: ${face.pkg} ${version} */`);
    let chosen;
    if (face.names) {
      const text = face.names.map((code) => names[code]).join("");
      chosen = [...ranges.keys()].filter((name) => covers(ranges.get(name), text));
      const missing = [...text].filter((ch) => !chosen.some((name) => covers(ranges.get(name), ch)));
      if (missing.length) throw new Error(`${face.pkg}: no slice holds ${missing.join("")}`);
    } else {
      chosen = face.subsets.map((subset) => `${base}-${subset}-wght-normal.woff2`);
    }
    for (const name of chosen) {
      const range = ranges.get(name);
      if (!range) throw new Error(`${face.pkg}: no subset ${name}`);
      files.set(`assets/fonts/${name}`, readFileSync(join(pkgDir, "files", name)));
      css.push(
        "@font-face {",
        `  font-family: "${face.family}";`,
        "  font-style: normal;",
        "  font-display: swap;",
        `  font-weight: ${face.weights};`,
        `  src: url("fonts/${name}") format("woff2");`,
        `  unicode-range: ${range};`,
        "}",
        ""
      );
    }
    files.set(`assets/fonts/${face.licence}`, readFileSync(join(pkgDir, "LICENSE")));
  }
  files.set("assets/fonts.css", Buffer.from(css.join("\n")));
  return files;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const ui = join(root, "ui");
  const target = join(ui, "assets", "fonts");
  rmSync(target, { recursive: true, force: true });
  mkdirSync(target, { recursive: true });
  const files = fontAssets();
  for (const [path, bytes] of files) writeFileSync(join(ui, path), bytes);
  console.log(`fonts: wrote ${files.size} files under ui/assets`);
}
