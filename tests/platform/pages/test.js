'use strict';
(function () {
  const shell = window.tarnellShell;
  const role = new URLSearchParams(location.search).get('role') || 'main';
  if (!shell) return;
  const send = (message) => shell.invoke('dispatch', { message });
  const outcome = (p) => p.then((v) => ({ ok: true, value: v === undefined ? null : v }),
                                (e) => ({ ok: false, error: String(e && e.message) }));

  async function probes() {
    const out = {};
    out.wrongCase = await outcome(shell.invoke('Dispatch', { message: { command: 'x' } }));
    out.emitToHost = await outcome(shell.invoke('plugin:event|emit', { event: 'x', payload: 1 }));
    out.noMessage = await outcome(shell.invoke('dispatch', {}));
    const pad = (n) => { const base = JSON.stringify({ command: 'size', pad: '' }); return { command: 'size', pad: 'a'.repeat(n - base.length) }; };
    out.size8192 = await outcome(send(pad(8192)));
    out.size8193 = await outcome(send(pad(8193)));
    try {
      const r = await fetch('/index.html');
      out.cspHeader = r.headers.get('content-security-policy');
      out.contentType = r.headers.get('content-type');
    } catch (e) { out.fetchError = String(e); }
    try { localStorage.setItem('probe', '1'); out.localStorage = localStorage.getItem('probe'); } catch (e) { out.localStorage = String(e); }
    out.secure = window.isSecureContext;
    try {
      const stop = await shell.listen('other-event', () => {});
      out.unlisten = await outcome(stop());
    } catch (e) { out.unlisten = { ok: false, error: String(e) }; }
    return out;
  }

  if (role !== 'main') {
    shell.listen('launcher-message', () => {})
      .then(() => 'listened', (e) => String(e && e.message))
      .then((listen) => outcome(send({ command: 'fromOther', listen })))
      .then((r) => { document.getElementById('status').textContent = JSON.stringify(r); });
    return;
  }

  shell.listen('launcher-message', (msg) => {
    document.getElementById('status').textContent = msg.type;
    if (msg.type === 'echo') send({ command: 'echoed', data: msg.data, eventName: 'launcher-message' });
    if (msg.type === 'navigate') {
      try { location.href = msg.data.url; } catch (e) { /* refused */ }
      setTimeout(() => send({ command: 'stillHere', href: location.href }), 700);
    }
  }).then(async () => {
    const p = await probes();
    send({ command: 'ready', inlineRan: !!window.inlineRan, origin: location.origin, href: location.href,
           probes: p });
  }, (e) => send({ command: 'listenFailed', error: String(e) }));
})();
