// The committed fonts equal what the font step copies from the pinned npm packages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { UI, ROOT } from "./harness.mjs";
import { fontAssets } from "../../scripts/copy-fonts.mjs";

test("ui/assets/fonts and fonts.css are the output of `npm run fonts`", () => {
  const expected = fontAssets();
  const committed = readdirSync(join(UI, "assets", "fonts")).map((name) => `assets/fonts/${name}`);
  assert.deepEqual(
    [...committed, "assets/fonts.css"].sort(),
    [...expected.keys()].sort(),
    "the fonts folder holds exactly the copied files"
  );
  for (const [path, bytes] of expected) {
    assert.ok(readFileSync(join(UI, path)).equals(bytes), `${path} differs from the package; run npm run fonts`);
  }
  assert.equal(committed.filter((p) => p.endsWith(".woff2")).length, 15);
  assert.equal(committed.filter((p) => p.endsWith(".txt")).length, 4);
});

test("the pinned package versions are the ones the lock file holds", () => {
  const pkg = JSON.parse(readFileSync(join(ROOT, "package.json"), "utf8"));
  const lock = JSON.parse(readFileSync(join(ROOT, "package-lock.json"), "utf8"));
  for (const [name, version] of Object.entries(pkg.devDependencies)) {
    assert.match(version, /^\d+\.\d+\.\d+$/, `${name} is pinned to one version`);
    assert.equal(lock.packages[`node_modules/${name}`].version, version, name);
  }
});
