// The shipped stream host's coordinator loop with Debian's Chromium as the phone, through
// stream_host_rig (the coordinator double, the phone's signer and the fake game): a phone whose
// DTLS certificate is not the one its signed answer names gets nothing of the session, and a phone
// killed while it holds a key down is noticed within seconds, the game receiving release-all.
//   STREAM_HOST_RIG=build/release/tests/stream_host_rig \
//   ZEP_STREAM_HOST=build/release/modules/streaming/Host/zep-stream-host \
//     bash tests/stream_host/phone/run-phone-test.sh tests/stream_host/phone/phone_session.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";

import { launchBrowser } from "../../ui/harness.mjs";
import { answerOffer, phoneScript, trickleThroughRig, until } from "./phone_page.mjs";

const { STREAM_HOST_RIG: rig, ZEP_STREAM_HOST: host } = process.env;

function startRig() {
  const child = spawn(rig, [host], { stdio: ["pipe", "pipe", "pipe"] });
  const events = [];
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  createInterface({ input: child.stdout }).on("line", (line) => events.push({ ...JSON.parse(line), at: Date.now() }));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stdin.on("error", () => {});
  return {
    pid: child.pid,
    events,
    send: (value) => child.stdin.write(JSON.stringify(value) + "\n"),
    find: (name, match = () => true) => events.find((e) => e.event === name && match(e)),
    event(name, match = () => true, ms = 30000) {
      return until(`the rig's "${name}"`, () => {
        const failed = events.find((e) => e.event === "error");
        if (failed) throw new Error(`rig: ${failed.message}\n${stderr}`);
        return this.find(name, match);
      }, ms);
    },
    stderr: () => stderr,
    // Stops the host (the end of the rig's input) and returns its exit event.
    async end() {
      child.stdin.end();
      await exited;
      return events.find((e) => e.event === "exit");
    },
  };
}

// Offer, answer and candidates both ways until `done` holds.
async function negotiate(page, run, done) {
  const offer = await run.event("signal", (e) => e.kind === "offer");
  run.send({ cmd: "answer", data: await answerOffer(page, offer.data) });
  await trickleThroughRig(page, run, "the negotiation", done);
}

const keyDown = () => {
  const record = new DataView(new ArrayBuffer(20));
  [0x53323935, 1, 4, 65, 1].forEach((v, i) => record.setInt32(4 * i, v, true));
  const channel = window.__phone.channels["zep-input-v1"];
  if (channel?.readyState === "open") channel.send(record.buffer);
};

async function framesDecoded(page) {
  return page.evaluate(async () => {
    let frames = 0;
    (await window.__phone.pc.getStats()).forEach((r) => {
      if (r.type === "inbound-rtp" && r.kind === "video") frames = r.framesDecoded || 0;
    });
    return frames;
  });
}

// The browser's processes: those below this one that are not the rig's.
function browserProcesses(rigPid) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const ours = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (ours.has(ppid) && !ours.has(pid) && pid !== rigPid) {
        ours.add(pid);
        grew = true;
      }
    }
  }
  ours.delete(process.pid);
  return [...ours];
}

test("a phone presenting another certificate than its signed answer names gets no session", { timeout: 90000 }, async (t) => {
  if (!rig || !host) {
    t.skip("STREAM_HOST_RIG or ZEP_STREAM_HOST is not set");
    return;
  }
  const { browser, close } = await launchBrowser();
  const run = startRig();
  try {
    const page = await browser.newPage();
    await page.goto("about:blank");
    await page.evaluate(phoneScript, { otherCertificate: true });
    await negotiate(page, run, () => run.find("signal", (e) => e.kind === "stop" || e.kind === "connected"));
    // The phone's own side may come up; whatever it sends meanwhile must not reach the game.
    for (let i = 0; i < 20; ++i) {
      await page.evaluate(keyDown);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(run.find("signal", (e) => e.kind === "connected"), undefined, "the host reported a connection");
    assert.ok(run.find("signal", (e) => e.kind === "stop"), "the host stopped the session");
    assert.deepEqual(run.events.filter((e) => e.event === "input"), []);
    assert.equal(await framesDecoded(page), 0);
    const exit = await run.end();
    assert.ok(exit, run.stderr());
    assert.equal(exit.code, 0, exit.errors);
    assert.match(exit.errors, /DTLS certificate does not match its signed answer/);
  } finally {
    await close();
    await run.end();
  }
});

test("a phone killed while it holds a key down ends the session within seconds, with release-all to the game", { timeout: 120000 }, async (t) => {
  if (!rig || !host) {
    t.skip("STREAM_HOST_RIG or ZEP_STREAM_HOST is not set");
    return;
  }
  const { browser, close } = await launchBrowser();
  const run = startRig();
  let killed = false;
  try {
    const page = await browser.newPage();
    await page.goto("about:blank");
    await page.evaluate(phoneScript);
    await negotiate(page, run, () => run.find("signal", (e) => e.kind === "connected"));
    await until("both data channels open", () =>
      page.evaluate(() => Boolean(window.__phone.open["zep-input-v1"] && window.__phone.open["zep-control-v1"])));
    await page.evaluate(keyDown);
    await run.event("input", (e) => e.record.op === 4 && e.record.a === 65 && e.record.b === 1, 15000);
    await until("decoded video", async () => (await framesDecoded(page)) > 0, 20000);

    // A live phone watching a window that does not change keeps its session.
    await new Promise((r) => setTimeout(r, 8000));
    assert.equal(run.find("signal", (e) => e.kind === "stop"), undefined, "a live phone was taken as gone");
    assert.equal(run.find("input", (e) => e.record.op === 7), undefined);

    const pids = browserProcesses(run.pid);
    assert.ok(pids.length > 0);
    const at = Date.now();
    for (const pid of pids) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    killed = true;
    const release = await run.event("input", (e) => e.record.op === 7, 60000);
    const seconds = (release.at - at) / 1000;
    console.log(`phone killed: release-all at the game after ${seconds.toFixed(2)} s`);
    assert.ok(seconds < 8, `release-all after ${seconds} s`);
    await run.event("input", (e) => e.record.op === 8, 5000);
    assert.ok(run.find("signal", (e) => e.kind === "stop"), "the host stopped the session");
    const exit = await run.end();
    assert.ok(exit, run.stderr());
    assert.equal(exit.code, 0, exit.errors);
    assert.match(exit.errors, /nothing arrived from the phone/);
  } finally {
    if (!killed) await close();
    else await Promise.race([close().catch(() => {}), new Promise((r) => setTimeout(r, 3000))]);
    await run.end();
  }
});
