// The phone as a real WebRTC client: Debian's Chromium, headless, answers the stream host's
// offer in its "--test-media" mode, opens both data channels, sends an input record and a control
// message, and must decode the host's test video and receive its audio. Run inside a network
// namespace of the test's own (run-phone-test.sh) so that only loopback addresses exist.
//   ZEP_STREAM_HOST=build/release/modules/streaming/Host/zep-stream-host \
//     bash tests/stream_host/phone/run-phone-test.sh

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { launchBrowser } from "../../ui/harness.mjs";
import { answerOffer, phoneScript, until } from "./phone_page.mjs";

const host = process.env.ZEP_STREAM_HOST;

// The stream host in "--test-media" mode: JSON lines both ways. Every line we write makes it
// print its new signals and a status line, so a poll line is written every 50 ms.
function startHost() {
  const child = spawn(host, ["--test-media"], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  createInterface({ input: child.stdout }).on("line", (line) => {
    const value = JSON.parse(line);
    lines.push(value);
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stdin.on("error", () => {});  // the host may end first; its exit code tells why
  const send = (value) => child.stdin.write(JSON.stringify(value) + "\n");
  const poll = setInterval(() => send({ kind: "poll" }), 50);
  return {
    lines,
    send,
    stderr: () => stderr,
    async stop() {
      clearInterval(poll);
      child.stdin.end();
      return exited;
    },
  };
}

test("Chromium answers the host's offer, opens both channels and receives video and audio", { timeout: 90000 }, async (t) => {
  if (!host) {
    t.skip("ZEP_STREAM_HOST is not set");
    return;
  }
  const { browser, close } = await launchBrowser();
  const hostProcess = startHost();
  try {
    const page = await browser.newPage();
    await page.goto("about:blank");
    await page.evaluate(phoneScript);

    const offer = await until("the offer", () => hostProcess.lines.find((l) => l.kind === "offer"));
    assert.equal(hostProcess.lines.filter((l) => l.kind).find((l) => l.kind !== "status").kind, "offer");
    const answer = await answerOffer(page, offer.data);
    hostProcess.send({ kind: "answer", data: answer });

    // Candidates both ways until the host reports the connection.
    let hostIce = 0;
    let phoneIce = 0;
    await until("the connected signal", async () => {
      const ice = hostProcess.lines.filter((l) => l.kind === "ice");
      for (; hostIce < ice.length; ++hostIce) {
        const c = JSON.parse(ice[hostIce].data);
        await page.evaluate((c) => window.__phone.pc.addIceCandidate(c).catch(() => {}), c);
      }
      const mine = await page.evaluate(() => window.__phone.candidates.slice());
      for (; phoneIce < mine.length; ++phoneIce) hostProcess.send({ kind: "ice", data: JSON.stringify(mine[phoneIce]) });
      return hostProcess.lines.some((l) => l.kind === "connected");
    });

    await until("both data channels open", () =>
      page.evaluate(() => Boolean(window.__phone.open["zep-input-v1"] && window.__phone.open["zep-control-v1"])));
    const options = await page.evaluate(() =>
      Object.values(window.__phone.channels).map((c) => ({ label: c.label, ordered: c.ordered, protocol: c.protocol,
        negotiated: c.negotiated, maxRetransmits: c.maxRetransmits, maxPacketLifeTime: c.maxPacketLifeTime })));
    for (const o of options) {
      assert.deepEqual({ ...o, label: undefined },
        { label: undefined, ordered: true, protocol: "", negotiated: false, maxRetransmits: null, maxPacketLifeTime: null });
    }

    // A mouse move record (op 2, a = 5, b = -3) and a key-frame request.
    await page.evaluate(() => {
      const record = new DataView(new ArrayBuffer(20));
      [0x53323935, 1, 2, 5, -3].forEach((v, i) => record.setInt32(4 * i, v, true));
      window.__phone.channels["zep-input-v1"].send(record.buffer);
      window.__phone.channels["zep-control-v1"].send(JSON.stringify({ type: "keyframe" }));
    });
    await until("the input and control events", () =>
      hostProcess.lines.some((l) => l.event === "input" && l.op === 2 && l.a === 5 && l.b === -3) &&
      hostProcess.lines.some((l) => l.event === "control" && l.payload.type === "keyframe") &&
      hostProcess.lines.some((l) => l.kind === "status" && l.inputs === 1 && l.controls === 1));

    const stats = await until("decoded video and received audio", async () => {
      const s = await page.evaluate(async () => {
        const out = { framesDecoded: 0, audioSamples: 0, audioPackets: 0 };
        (await window.__phone.pc.getStats()).forEach((r) => {
          if (r.type === "inbound-rtp" && r.kind === "video") out.framesDecoded = r.framesDecoded || 0;
          if (r.type === "inbound-rtp" && r.kind === "audio") {
            out.audioSamples = r.totalSamplesReceived || 0;
            out.audioPackets = r.packetsReceived || 0;
          }
        });
        return out;
      });
      return s.framesDecoded >= 10 && s.audioSamples > 0 ? s : null;
    }, 30000);
    console.log(`phone: ${stats.framesDecoded} frames decoded, ${stats.audioSamples} audio samples received`);

    const report = await until("a status report", () =>
      page.evaluate(() => window.__phone.reports.find((r) => JSON.parse(r).type === "status")));
    const status = JSON.parse(report);
    assert.equal(status.width, 640);
    assert.equal(status.height, 360);
    assert.equal(status.minimized, false);
    assert.equal(status.audioMode, "loopback");

    // A binary control message and one over 4,096 bytes are ignored; a quality request changes
    // the media thread's frame rate and bit rate, which its next report shows.
    await page.evaluate(() => {
      const control = window.__phone.channels["zep-control-v1"];
      control.send(new TextEncoder().encode(JSON.stringify({ type: "keyframe" })));
      control.send(JSON.stringify({ type: "keyframe", pad: "x".repeat(5000) }));
      control.send(JSON.stringify({ type: "quality", preset: "low", fps: 30 }));
    });
    const changed = await until("the report after the quality request", () =>
      page.evaluate(() => window.__phone.reports.map((r) => JSON.parse(r)).find((r) => r.fps === 30)));
    assert.equal(changed.bitrateKbps, 1500);
    await until("two accepted controls", () =>
      hostProcess.lines.some((l) => l.kind === "status" && l.controls === 2));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(hostProcess.lines.filter((l) => l.event === "control").length, 2);
  } finally {
    const code = await hostProcess.stop();
    await close();
    assert.equal(code, 0, hostProcess.stderr());
  }
});
