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
export function phoneScript() {
  const pc = new RTCPeerConnection();
  window.__phone = { pc, candidates: [], channels: {}, open: {}, reports: [], tracks: [] };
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

// Answers the offer's SDP; the answer's SDP.
export async function answerOffer(page, sdp) {
  return page.evaluate(async (sdp) => {
    const pc = window.__phone.pc;
    await pc.setRemoteDescription({ type: "offer", sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  }, sdp);
}
