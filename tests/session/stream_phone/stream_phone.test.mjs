// Streaming end to end on this machine: the launcher's stream commands start the real stream host
// for a stand-in game (a window changing every frame, a tone and the input socket), Debian's
// Chromium as the phone answers through the coordinator double, decodes the window at its size
// and the host's frame rate, receives the tone and sends input that reaches the game; the stop
// command ends the host with exit code 0 and nothing the run started is left running.
// Runs in the network namespace of tests/stream_host/phone/run-phone-test.sh:
//   STREAM_RIG=build/release/tests/stream_rig STREAM_GAME=build/release/tests/stream_game \
//   ZEP_STREAM_HOST=build/release/modules/streaming/Host/zep-stream-host \
//     bash tests/stream_host/phone/run-phone-test.sh tests/session/stream_phone/stream_phone.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";

import { launchBrowser } from "../../ui/harness.mjs";
import { answerOffer, phoneScript, trickleThroughRig, until } from "../../stream_host/phone/phone_page.mjs";

const { STREAM_RIG: rig, STREAM_GAME: game, ZEP_STREAM_HOST: host, STREAM_RIG_WINE_GAME: wineGame } = process.env;
// The least share of the host's rate the phone must decode. A host built with the sanitizers runs
// its capture and encoder several times slower, beside the rest of the test set: its run checks
// that the rate follows the phone's request, at a lower floor.
const rateFloor = Number(process.env.STREAM_RATE_FLOOR || 0.7);
// The Windows test game through Wine: the rig makes a Wine prefix first (about 16 s).
const wine = Boolean(wineGame);
// The game window's size: not the test pattern's, and a height that is no multiple of 16.
const WIDTH = 800;
const HEIGHT = 450;

// The rig: JSON events from its standard output, commands to its standard input.
function startRig() {
  // A process group of its own, so that a run that hangs is ended with everything it started.
  const child = spawn(rig, [host, game, String(WIDTH), String(HEIGHT)], { stdio: ["pipe", "pipe", "pipe"], detached: true });
  const events = [];
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  createInterface({ input: child.stdout }).on("line", (line) => events.push(JSON.parse(line)));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stdin.on("error", () => {});
  return {
    pid: child.pid,
    events,
    send: (value) => child.stdin.write(JSON.stringify(value) + "\n"),
    event: (name, match = () => true, ms = 30000) =>
      until(`the rig's "${name}"`, () => {
        const failed = events.find((e) => e.event === "error");
        if (failed) throw new Error(`rig: ${failed.message}\n${stderr}`);
        return events.find((e) => e.event === name && match(e));
      }, ms),
    stderr: () => stderr,
    async end() {
      child.stdin.end();
      return exited;
    },
    // Ends the run after a failure: the rig stops the host and the game at the end of its input;
    // one that does not end in 20 s is killed with its process group.
    async abort() {
      child.stdin.end();
      const timer = setTimeout(() => {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {}
      }, 20000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Processes whose parent chain leads to `root` (zombies left out: they run nothing).
function descendantsOf(root) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (state !== "Z") parent.set(Number(name), Number(ppid));
  }
  const ours = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (ours.has(ppid) && !ours.has(pid)) {
        ours.add(pid);
        grew = true;
      }
    }
  }
  ours.delete(root);
  return [...ours];
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat[stat.lastIndexOf(")") + 2] !== "Z";
  } catch {
    return false;
  }
}

async function videoStats(page) {
  return page.evaluate(async () => {
    const out = { at: performance.now(), framesDecoded: 0, audioSamples: 0 };
    (await window.__phone.pc.getStats()).forEach((r) => {
      if (r.type === "inbound-rtp" && r.kind === "video") {
        Object.assign(out, { framesDecoded: r.framesDecoded || 0, frameWidth: r.frameWidth, frameHeight: r.frameHeight,
                             framesPerSecond: r.framesPerSecond || 0 });
      }
      if (r.type === "inbound-rtp" && r.kind === "audio") out.audioSamples = r.totalSamplesReceived || 0;
    });
    return out;
  });
}

test("the page's stream command streams the game's window, sound and input to the phone and stops the host", { timeout: wine ? 200000 : 110000 }, async (t) => {
  if (!rig || !game || !host) {
    t.skip("STREAM_RIG, STREAM_GAME or ZEP_STREAM_HOST is not set");
    return;
  }
  const started = Date.now();
  const { browser, close } = await launchBrowser();
  const run = startRig();
  let ended = false;
  let browserOpen = true;
  try {
    const page = await browser.newPage();
    await page.goto("about:blank");
    await page.evaluate(phoneScript);

    const enabled = await run.event("enabled", () => true, wine ? 90000 : 30000);
    const gamePid = enabled.gamePid;
    assert.ok(enabled.hostPid > 0);
    assert.equal(enabled.activePid, gamePid);
    assert.equal(enabled.mediaReady, true);
    const offer = await run.event("signal", (e) => e.kind === "offer");
    assert.deepEqual(run.events.find((e) => e.event === "decision"), { event: "decision", accept: true });
    run.send({ cmd: "answer", data: await answerOffer(page, offer.data) });

    // Candidates both ways, through the coordinator, until the host reports the connection.
    await trickleThroughRig(page, run, "the connected signal",
                            () => run.events.some((e) => e.event === "signal" && e.kind === "connected"));
    await until("both data channels open", () =>
      page.evaluate(() => Boolean(window.__phone.open["zep-input-v1"] && window.__phone.open["zep-control-v1"])));

    // A key press (op 4, key 65, down) reaches the game's input socket.
    await page.evaluate(() => {
      const record = new DataView(new ArrayBuffer(20));
      [0x53323935, 1, 4, 65, 1].forEach((v, i) => record.setInt32(4 * i, v, true));
      window.__phone.channels["zep-input-v1"].send(record.buffer);
    });
    await run.event("input", (e) => e.record.op === 4 && e.record.a === 65 && e.record.b === 1, 15000);

    // The host's report names the window's size and its frame rate.
    const report = await until("a status report", () =>
      page.evaluate(() => window.__phone.reports.map((r) => JSON.parse(r)).find((r) => r.type === "status")));
    assert.equal(report.width, WIDTH);
    assert.equal(report.height, HEIGHT);
    assert.equal(report.minimized, false);
    assert.equal(report.audioMode, "loopback");

    // Decoded frames at the window's size, and the rate over four seconds near the host's; the
    // tone's samples keep arriving meanwhile.
    const first = await until("decoded video and received audio", async () => {
      const s = await videoStats(page);
      return s.framesDecoded >= 60 && s.audioSamples > 0 ? s : null;
    }, 30000);
    assert.equal(first.frameWidth, WIDTH);
    assert.equal(first.frameHeight, HEIGHT);
    await new Promise((r) => setTimeout(r, 4000));
    const second = await videoStats(page);
    const rate = ((second.framesDecoded - first.framesDecoded) * 1000) / (second.at - first.at);
    const audioRate = ((second.audioSamples - first.audioSamples) * 1000) / (second.at - first.at);
    console.log(`phone: ${second.frameWidth}x${second.frameHeight}, ${rate.toFixed(1)} frames/s decoded ` +
                `(getStats ${second.framesPerSecond}), host sends ${report.fps}/s; ` +
                `${audioRate.toFixed(0)} audio samples/s received`);
    // The host sends at most one picture per frame period less 1.5 ms (about 66 a second at 60).
    const paced = 1e6 / (1e6 / report.fps - 1500);
    assert.ok(rate >= report.fps * rateFloor && rate <= paced * 1.05, `decoded ${rate} frames/s, sent ${report.fps}/s`);
    assert.ok(audioRate > 0, "audio samples received");

    // The game's window shrinks: the host captures it at its new size, and the phone decodes that.
    run.send({ cmd: "size", width: 640, height: 360 });
    const resized = await until("the decoded picture of the new size", async () => {
      const s = await videoStats(page);
      return s.frameWidth === 640 && s.frameHeight === 360 ? s : null;
    }, 15000);
    await until("the report of the new size", () =>
      page.evaluate(() => window.__phone.reports.map((r) => JSON.parse(r)).some((r) => r.width === 640 && r.height === 360)));

    // The phone asks for 30 frames a second: the decoded rate follows the host's.
    await page.evaluate(() =>
      window.__phone.channels["zep-control-v1"].send(JSON.stringify({ type: "quality", preset: "low", fps: 30 })));
    await until("the report at 30 frames a second", () =>
      page.evaluate(() => window.__phone.reports.map((r) => JSON.parse(r)).some((r) => r.fps === 30)));
    await new Promise((r) => setTimeout(r, 1000));
    const slowFirst = await videoStats(page);
    await new Promise((r) => setTimeout(r, 3000));
    const slowSecond = await videoStats(page);
    const slowRate = ((slowSecond.framesDecoded - slowFirst.framesDecoded) * 1000) / (slowSecond.at - slowFirst.at);
    console.log(`phone after the resize and the quality request: ${slowSecond.frameWidth}x${slowSecond.frameHeight}, ` +
                `${slowRate.toFixed(1)} frames/s decoded`);
    assert.ok(slowRate >= 30 * rateFloor && slowRate <= (1e6 / (1e6 / 30 - 1500)) * 1.05, `decoded ${slowRate} frames/s at 30`);
    assert.ok(resized.framesDecoded > second.framesDecoded);

    // The page's stop command: the host ends with code 0 after its last heartbeat.
    run.send({ cmd: "stop" });
    const stopped = await run.event("stopped");
    assert.deepEqual(stopped.exit, { code: 0, signal: 0 }, stopped.hostErrors);
    assert.equal(stopped.error, null);
    assert.equal(stopped.mediaReady, false);
    assert.equal(stopped.lastRuntime.ready, false);
    assert.equal(stopped.stopSocket, false);
    assert.equal(running(enabled.hostPid), false);

    // The rig ends the game and its sound server; afterwards nothing it started runs.
    const code = await run.end();
    ended = true;
    const done = run.events.find((e) => e.event === "done");
    assert.ok(done, run.stderr());
    assert.equal(code, 0, run.stderr());
    assert.equal(done.gameExit, 0);
    assert.equal(done.wineServerLeft, false, "Wine's server ends with the game");
    assert.ok(done.started.includes(gamePid));
    assert.equal(done.started.includes(enabled.hostPid), false, "the host was reaped by the stop command");
    browserOpen = false;
    await close();
    // The browser's processes end shortly after its close.
    await until("the run's processes to end", () => descendantsOf(process.pid).length === 0, 5000)
      .catch(() => assert.deepEqual(descendantsOf(process.pid), []));
    for (const pid of done.started) assert.equal(running(pid), false, `process ${pid} is still running`);
    console.log(`end-to-end run: ${((Date.now() - started) / 1000).toFixed(1)} s; host errors: ${JSON.stringify(done.hostErrors)}`);
  } finally {
    if (!ended) {
      await run.abort();
      if (run.stderr()) console.log(run.stderr());
      const host = run.events.findLast((e) => e.hostErrors !== undefined);
      if (host) console.log(`host errors: ${host.hostErrors}`);
    }
    if (browserOpen) await close();
  }
});
