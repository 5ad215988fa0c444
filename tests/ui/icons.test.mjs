// The window icon: the committed images are the logo's emblem as the picture step draws it, one
// square image per size of the icon theme, on a transparent ground.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { ICONS, ICON_SIZES, drawIcons } from "./draw-pictures.mjs";

let chromium;

before(async () => {
  chromium = await launchBrowser();
});

after(async () => {
  await chromium?.close();
});

// Width and height from the PNG header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test("one square image per icon size, named by its size", () => {
  const files = readdirSync(ICONS).sort();
  assert.deepEqual(files, ICON_SIZES.map((size) => `tarnell-launcher-${size}.png`).sort());
  for (const size of ICON_SIZES) {
    assert.deepEqual(pngSize(readFileSync(join(ICONS, `tarnell-launcher-${size}.png`))), [size, size]);
  }
});

test("the committed icons are the emblem as drawn now: transparent corners, gold and navy inside", async () => {
  const drawn = await drawIcons(chromium.browser);
  const page = await chromium.browser.newPage();
  for (const size of ICON_SIZES) {
    const committed = readFileSync(join(ICONS, `tarnell-launcher-${size}.png`));
    const r = await page.evaluate(
      async ({ a, b, size }) => {
        const pixels = async (base64) => {
          const image = new Image();
          image.src = `data:image/png;base64,${base64}`;
          await image.decode();
          const canvas = new OffscreenCanvas(size, size);
          const context = canvas.getContext("2d");
          context.drawImage(image, 0, 0);
          return context.getImageData(0, 0, size, size).data;
        };
        const [p, q] = [await pixels(a), await pixels(b)];
        let off = 0;
        for (let i = 0; i < p.length; i += 1) if (Math.abs(p[i] - q[i]) > 24) off += 1;
        const at = (x, y) => Array.from(p.slice((y * size + x) * 4, (y * size + x) * 4 + 4));
        const centre = size >> 1;
        // The outline at the middle of the left side, and the shield's field beside the T.
        const rim = [...Array(centre).keys()].map((x) => at(x, centre)).find((px) => px[3] > 200);
        const field = at(Math.round(size * 0.32), Math.round(size * 0.62));
        return { off: off / p.length, corner: at(0, 0)[3], rim, field };
      },
      { a: committed.toString("base64"), b: drawn.get(size).toString("base64"), size }
    );
    assert.ok(r.off <= 0.01, `${size}: ${(r.off * 100).toFixed(2)}% of the channels differ from a fresh drawing`);
    assert.equal(r.corner, 0, `${size}: the corner is transparent`);
    assert.ok(r.rim && r.rim[0] > r.rim[2] + 40, `${size}: the outline is gold (${r.rim})`);
    assert.ok(r.field[2] > r.field[0] && r.field[0] < 80 && r.field[3] === 255, `${size}: the field is navy (${r.field})`);
  }
  await page.close();
});
