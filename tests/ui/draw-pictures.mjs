// Draws the page's pictures (logo, harbour backdrop, default news picture) and the window icon
// from the SVG scenes below and encodes them with Chromium's own encoders. Run by hand after
// changing a scene:
//   node tests/ui/draw-pictures.mjs
// The results are committed under ui/assets and src/webhost/icons; the same scenes give the same
// bytes again with the same Chromium, and a page test checks the icons against a fresh drawing.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launchBrowser } from "./harness.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const assets = join(root, "ui", "assets");
export const ICONS = join(root, "src", "webhost", "icons");

// The square sizes of the window and desktop icon, as the icon theme and the window list take
// them, smallest first.
export const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];

const GRADIENTS = `<linearGradient id="g" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#fbe9b9"/><stop offset="0.45" stop-color="#e0b566"/><stop offset="1" stop-color="#a77a2e"/>
    </linearGradient>
    <linearGradient id="s" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#23374b"/><stop offset="1" stop-color="#0f1a26"/>
    </linearGradient>`;

// The logo's emblem, a shield with a T, in a box of 56 x 67 units. Small icons leave out what
// they cannot show (the inner outline and the dot) and keep the outline at least a pixel wide.
function emblem({ stroke = 3, inner = true, dot = true } = {}) {
  return [
    `<path d="M28 0 L54 9 V33 C54 50 43 61 28 67 C13 61 2 50 2 33 V9 Z" fill="url(#s)" stroke="url(#g)" stroke-width="${stroke}"/>`,
    inner ? `\n    <path d="M28 7 L47 13.5 V33 C47 46 39 54.5 28 59 C17 54.5 9 46 9 33 V13.5 Z" fill="none" stroke="#d6ac5c" stroke-opacity="0.45" stroke-width="1"/>` : "",
    `\n    <path d="M15 19 H41 L39 25 H31 V50 L28 54 L25 50 V25 H17 Z" fill="url(#g)"/>`,
    dot ? `\n    <circle cx="28" cy="13" r="2.2" fill="url(#g)"/>` : "",
  ].join("");
}

const LOGO = `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="83" viewBox="0 0 200 83">
  <defs>
    ${GRADIENTS}
  </defs>
  <g transform="translate(6 8)">
    ${emblem()}
  </g>
  <text x="70" y="49" textLength="126" lengthAdjust="spacingAndGlyphs" font-family="Cormorant Garamond" font-weight="600" font-size="36" fill="url(#g)" stroke="url(#g)" stroke-width="0.9">TARNELL</text>
  <path d="M71 60 H100" stroke="#d6ac5c" stroke-opacity="0.6" stroke-width="1"/>
  <path d="M166 60 H195" stroke="#d6ac5c" stroke-opacity="0.6" stroke-width="1"/>
  <text x="133" y="63.5" text-anchor="middle" textLength="58" lengthAdjust="spacingAndGlyphs" font-family="Manrope" font-weight="700" font-size="9" fill="#d6ac5c">LINEAGE II</text>
</svg>`;

// The window icon of `size` pixels: the logo's emblem centred on a transparent square, filling
// 94% of its height.
export function iconScene(size) {
  const scale0 = (size * 0.94) / 70;
  const stroke = Math.max(3, 1.25 / scale0);
  const height = 67 + stroke;  // the shield with its outline
  const scale = (size * 0.94) / height;
  const x = size / 2 - 28 * scale;
  const y = size / 2 - 33.5 * scale;
  const detail = { stroke: Number(stroke.toFixed(3)), inner: size >= 48, dot: size >= 24 };
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">
  <defs>
    ${GRADIENTS}
  </defs>
  <g transform="translate(${x.toFixed(3)} ${y.toFixed(3)}) scale(${scale.toFixed(5)})">
    ${emblem(detail)}
  </g>
</svg>`;
}

/** Every icon size drawn in `browser`, as size to PNG bytes (transparent background). */
export async function drawIcons(browser) {
  const page = await browser.newPage();
  const icons = new Map();
  for (const size of ICON_SIZES) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<!doctype html><style>html,body{margin:0;background:transparent}svg{display:block}</style>${iconScene(size)}`);
    icons.set(size, await page.locator("svg").screenshot({ omitBackground: true }));
  }
  await page.close();
  return icons;
}

function stars(count, width, height, seed) {
  let x = seed;
  const next = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
  let out = "";
  for (let i = 0; i < count; i += 1) {
    out += `<circle cx="${(next() * width).toFixed(1)}" cy="${(next() * height).toFixed(1)}" r="${(0.4 + next() * 1.1).toFixed(2)}" fill="#fff" opacity="${(0.25 + next() * 0.6).toFixed(2)}"/>`;
  }
  return out;
}

const HARBOR = `<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="640" viewBox="0 0 1600 640">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#0b1420"/><stop offset="0.45" stop-color="#1b2c44"/><stop offset="0.72" stop-color="#5b4a4f"/><stop offset="0.86" stop-color="#c98a4b"/><stop offset="1" stop-color="#e9b366"/>
    </linearGradient>
    <linearGradient id="sea" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3b3f4a"/><stop offset="0.25" stop-color="#1c2838"/><stop offset="1" stop-color="#0b131c"/>
    </linearGradient>
    <radialGradient id="sun" cx="0.64" cy="0.74" r="0.35">
      <stop offset="0" stop-color="#ffd99a" stop-opacity="0.85"/><stop offset="0.35" stop-color="#f0a35a" stop-opacity="0.35"/><stop offset="1" stop-color="#f0a35a" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="moon" cx="0.5" cy="0.5" r="0.5">
      <stop offset="0" stop-color="#fff6de"/><stop offset="0.6" stop-color="#f3e2b6"/><stop offset="1" stop-color="#f3e2b6" stop-opacity="0"/>
    </radialGradient>
    <filter id="blur"><feGaussianBlur stdDeviation="2.2"/></filter>
    <filter id="haze"><feGaussianBlur stdDeviation="6"/></filter>
  </defs>
  <rect width="1600" height="640" fill="url(#sky)"/>
  <g>${stars(160, 1600, 300, 7)}</g>
  <rect width="1600" height="640" fill="url(#sun)"/>
  <circle cx="1270" cy="120" r="54" fill="url(#moon)" opacity="0.9"/>
  <circle cx="1270" cy="120" r="34" fill="#fbf0d3"/>
  <circle cx="1284" cy="110" r="30" fill="#1b2c44" opacity="0.16"/>
  <g fill="#f6d7a8" opacity="0.22" filter="url(#haze)">
    <ellipse cx="420" cy="330" rx="260" ry="18"/><ellipse cx="1120" cy="300" rx="320" ry="16"/><ellipse cx="820" cy="360" rx="240" ry="12"/>
  </g>
  <path d="M0 430 L120 360 L210 392 L330 318 L450 380 L560 340 L690 398 L820 350 L950 400 L1080 330 L1210 380 L1330 322 L1460 372 L1600 340 V470 H0 Z" fill="#35324a" opacity="0.75"/>
  <path d="M0 452 L150 400 L260 424 L400 380 L520 426 L660 396 L800 438 L930 404 L1060 440 L1180 398 L1320 430 L1460 392 L1600 420 V480 H0 Z" fill="#262a3d"/>
  <!-- castle on the cliff -->
  <g fill="#141b28">
    <path d="M1010 470 L1040 408 L1080 396 L1130 352 L1190 340 L1250 356 L1300 392 L1350 404 L1400 470 Z"/>
    <rect x="1110" y="262" width="34" height="100"/><path d="M1106 262 L1127 222 L1148 262 Z"/>
    <rect x="1150" y="292" width="80" height="62"/>
    <rect x="1176" y="214" width="30" height="90"/><path d="M1172 214 L1191 166 L1210 214 Z"/>
    <rect x="1236" y="280" width="26" height="84"/><path d="M1232 280 L1249 246 L1266 280 Z"/>
    <rect x="1080" y="318" width="24" height="54"/><path d="M1077 318 L1092 292 L1107 318 Z"/>
    <path d="M1150 292 h8 v-8 h8 v8 h8 v-8 h8 v8 h8 v-8 h8 v8 h8 v-8 h8 v8 h8 v-8 h8 v8" />
  </g>
  <g fill="#f5c675">
    <rect x="1186" y="236" width="4" height="8" opacity="0.9"/><rect x="1194" y="252" width="4" height="8" opacity="0.7"/>
    <rect x="1120" y="286" width="4" height="7" opacity="0.85"/><rect x="1168" y="312" width="4" height="7" opacity="0.8"/>
    <rect x="1204" y="318" width="4" height="7" opacity="0.6"/><rect x="1246" y="300" width="4" height="7" opacity="0.75"/>
    <rect x="1090" y="334" width="3" height="6" opacity="0.7"/>
  </g>
  <!-- lighthouse -->
  <g>
    <path d="M420 470 L436 372 H452 L468 470 Z" fill="#161d2a"/>
    <rect x="432" y="360" width="24" height="14" fill="#161d2a"/>
    <circle cx="444" cy="366" r="5" fill="#ffdca0"/>
    <path d="M444 366 L150 330 L150 402 Z" fill="#ffd99a" opacity="0.07"/>
    <circle cx="444" cy="366" r="16" fill="#ffdca0" opacity="0.25" filter="url(#blur)"/>
  </g>
  <!-- sea -->
  <rect y="468" width="1600" height="172" fill="url(#sea)"/>
  <g stroke="#f3c27a" stroke-linecap="round" opacity="0.5">
    <path d="M930 486 H1110" stroke-width="2"/><path d="M960 500 H1080" stroke-width="1.6"/><path d="M990 516 H1060" stroke-width="1.4"/>
    <path d="M1000 534 H1050" stroke-width="1.2"/><path d="M880 494 H920" stroke-width="1.2"/><path d="M1130 494 H1170" stroke-width="1.2"/>
  </g>
  <g stroke="#8fa6c0" stroke-linecap="round" opacity="0.18" stroke-width="1.2">
    <path d="M60 520 H200"/><path d="M260 548 H420"/><path d="M520 530 H640"/><path d="M700 580 H880"/><path d="M1240 560 H1420"/><path d="M1460 520 H1560"/><path d="M120 600 H300"/>
  </g>
  <!-- ships -->
  <g fill="#0e141e">
    <path d="M640 486 Q700 500 770 486 L760 498 Q700 508 652 498 Z"/>
    <path d="M700 486 V404 M726 488 V418" stroke="#0e141e" stroke-width="3"/>
    <path d="M702 410 Q736 434 702 470 Z M728 424 Q752 444 728 474 Z"/>
    <path d="M240 500 Q280 510 320 500 L314 508 Q280 514 248 508 Z"/>
    <path d="M280 500 V450" stroke="#0e141e" stroke-width="2"/>
    <path d="M282 454 Q302 470 282 494 Z"/>
  </g>
  <rect width="1600" height="640" fill="#0b1420" opacity="0.08"/>
</svg>`;

const CITY = `<svg xmlns="http://www.w3.org/2000/svg" width="800" height="450" viewBox="0 0 800 450">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#1e2a44"/><stop offset="0.5" stop-color="#7a4f5a"/><stop offset="0.8" stop-color="#e59a58"/><stop offset="1" stop-color="#f6c77a"/>
    </linearGradient>
    <radialGradient id="glow" cx="0.3" cy="0.78" r="0.45">
      <stop offset="0" stop-color="#ffe3a8" stop-opacity="0.9"/><stop offset="1" stop-color="#ffb366" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <rect width="800" height="450" fill="url(#sky)"/>
  <rect width="800" height="450" fill="url(#glow)"/>
  <circle cx="240" cy="330" r="38" fill="#ffe6b0" opacity="0.9"/>
  <path d="M0 330 L90 290 L170 316 L280 270 L380 306 L470 262 L580 300 L690 268 L800 296 V450 H0 Z" fill="#5b4458" opacity="0.7"/>
  <g fill="#24203a">
    <path d="M0 380 L40 360 H60 V320 H80 V300 L92 270 L104 300 V320 H130 V350 H160 V310 L176 280 L192 310 V350 H220 V330 H250 V300 H262 V250 L276 210 L290 250 V300 H300 V340 H340 V300 L356 262 L372 300 V340 H400 V290 H420 V230 L436 180 L452 230 V290 H470 V330 H500 V310 H530 V270 L546 240 L562 270 V330 H600 V300 H620 V260 L634 226 L648 260 V300 H670 V340 H700 V310 L716 284 L732 310 V350 H760 V330 H800 V450 H0 Z"/>
  </g>
  <g fill="#ffcf7e" opacity="0.85">
    <rect x="428" y="240" width="5" height="8"/><rect x="440" y="256" width="5" height="8"/><rect x="268" y="262" width="4" height="7"/>
    <rect x="540" y="282" width="4" height="7"/><rect x="628" y="272" width="4" height="7"/><rect x="96" y="310" width="4" height="7"/>
    <rect x="182" y="322" width="4" height="7"/><rect x="350" y="312" width="4" height="7"/><rect x="712" y="320" width="4" height="7"/>
    <rect x="470" y="340" width="4" height="6"/><rect x="310" y="350" width="4" height="6"/><rect x="140" y="360" width="4" height="6"/>
  </g>
  <path d="M0 400 Q200 380 400 402 T800 396 V450 H0 Z" fill="#15131f"/>
  <g fill="#15131f">
    <path d="M560 404 l10 -40 l10 40 Z"/><path d="M590 404 l14 -60 l14 60 Z"/><path d="M80 410 l12 -46 l12 46 Z"/><path d="M110 410 l9 -34 l9 34 Z"/>
  </g>
</svg>`;

function restoreIcon() {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><rect x="5.25" y="8.75" width="10" height="10" rx="1"/><path d="M8.75 5.25h9a1 1 0 0 1 1 1v9"/></svg>\n`;
}

async function main() {
  const { browser, close } = await launchBrowser();
  const page = await browser.newPage();
  const fonts = pathToFileURL(join(assets, "fonts.css")).href;
  const render = async (svg, width, height, type, quality) => {
    await page.setViewportSize({ width, height });
    await page.setContent(`<!doctype html><link rel="stylesheet" href="${fonts}"><style>html,body{margin:0;background:transparent}</style>${svg}`);
    await page.evaluate(() => document.fonts.ready);
    await page.evaluate(() => Promise.all([...document.fonts].map((face) => face.load().catch(() => null))));
    return page.evaluate(
      async ({ svg, width, height, type, quality }) => {
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext("2d");
        // Draw the live SVG (with its web fonts) by serialising it after layout.
        const blob = new Blob([document.querySelector("svg").outerHTML], { type: "image/svg+xml" });
        const image = new Image();
        image.src = URL.createObjectURL(blob);
        await image.decode();
        context.drawImage(image, 0, 0, width, height);
        return canvas.toDataURL(type, quality);
      },
      { svg, width, height, type, quality }
    );
  };
  const save = (name, dataUrl) => writeFileSync(join(assets, name), Buffer.from(dataUrl.split(",")[1], "base64"));
  // The logo's text needs the web fonts, which an SVG drawn as an image cannot load: it is taken
  // as a screenshot of the live SVG in a page beside the fonts, with a transparent background.
  const scratch = join(root, "build", "pictures");
  mkdirSync(scratch, { recursive: true });
  const logoPage = join(scratch, "logo.html");
  writeFileSync(logoPage, `<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="${fonts}"><style>html,body{margin:0;background:transparent}</style>${LOGO}`);
  await page.setViewportSize({ width: 200, height: 83 });
  await page.goto(pathToFileURL(logoPage).href);
  await page.evaluate(() => Promise.all([...document.fonts].map((face) => face.load().catch(() => null))));
  await page.evaluate(() => document.fonts.ready);
  const families = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family));
  if (!families.includes("Cormorant Garamond")) throw new Error("the logo font did not load");
  writeFileSync(join(assets, "tarnell-logo.png"), await page.locator("svg").screenshot({ omitBackground: true }));
  save("harbor.webp", await render(HARBOR, 1600, 640, "image/webp", 0.82));
  save("news-city.jpg", await render(CITY, 800, 450, "image/jpeg", 0.86));
  writeFileSync(join(assets, "icons", "window-restore.svg"), restoreIcon());
  mkdirSync(ICONS, { recursive: true });
  for (const [size, png] of await drawIcons(browser)) writeFileSync(join(ICONS, `tarnell-launcher-${size}.png`), png);
  await close();
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) await main();
