// The phone's page in Chromium, shared by the phone tests: one peer connection that answers the
// stream host's offer, collects its candidates, plays what it receives and records the data
// channels it is offered and the text messages of the control channel.

export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs in the page (page.evaluate(phoneScript)): window.__phone holds the peer and what it saw.
// With { otherCertificate: true } the peer connection holds a certificate of its own and
// answerOffer names a second one, so that the signed answer's fingerprint is not the certificate
// the phone presents in its DTLS handshake.
export async function phoneScript(options = {}) {
  const generate = () => RTCPeerConnection.generateCertificate({ name: "ECDSA", namedCurve: "P-256" });
  const certificates = options.otherCertificate ? [await generate()] : undefined;
  const named = options.otherCertificate ? (await generate()).getFingerprints()[0] : null;
  const pc = new RTCPeerConnection(certificates ? { certificates } : {});
  window.__phone = { pc, candidates: [], channels: {}, open: {}, reports: [], tracks: [], named };
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      window.__phone.candidates.push({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid });
    }
  };
  // Chromium counts received audio samples only for audio that is played out.
  pc.ontrack = (e) => {
    window.__phone.tracks.push(e.track.kind);
    const element = document.createElement(e.track.kind);
    element.muted = e.track.kind === "video";
    element.srcObject = new MediaStream([e.track]);
    document.body.appendChild(element);
    element.play().catch(() => {});
  };
  pc.ondatachannel = (e) => {
    const channel = e.channel;
    channel.binaryType = "arraybuffer";
    window.__phone.channels[channel.label] = channel;
    channel.onopen = () => (window.__phone.open[channel.label] = true);
    if (channel.readyState === "open") window.__phone.open[channel.label] = true;
    channel.onmessage = (m) => {
      if (typeof m.data === "string") window.__phone.reports.push(m.data);
    };
  };
}

// Answers the offer's SDP; the answer's SDP (naming the other certificate when the phone has one).
export async function answerOffer(page, sdp) {
  return page.evaluate(async (sdp) => {
    const pc = window.__phone.pc;
    await pc.setRemoteDescription({ type: "offer", sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    const named = window.__phone.named;
    if (!named) return pc.localDescription.sdp;
    return pc.localDescription.sdp.replace(/a=fingerprint:[^\r\n]*/g,
                                           `a=fingerprint:${named.algorithm} ${named.value.toUpperCase()}`);
  }, sdp);
}

// Candidates both ways through a rig that reports the host's signals as {"event":"signal"} and
// takes the phone's as {"cmd":"ice"}, until `done` holds.
export async function trickleThroughRig(page, run, what, done) {
  let hostIce = 0;
  let phoneIce = 0;
  await until(what, async () => {
    const ice = run.events.filter((e) => e.event === "signal" && e.kind === "ice");
    for (; hostIce < ice.length; ++hostIce) {
      const c = JSON.parse(ice[hostIce].data);
      await page.evaluate((c) => window.__phone.pc.addIceCandidate(c).catch(() => {}), c);
    }
    const mine = await page.evaluate(() => window.__phone.candidates.slice());
    for (; phoneIce < mine.length; ++phoneIce) run.send({ cmd: "ice", data: JSON.stringify(mine[phoneIce]) });
    return done();
  }, 30000);
}
