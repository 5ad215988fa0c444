'use strict';
(async function () {
  const report = { origin: String(window.origin), shell: typeof window.tarnellShell };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.tarnellShell;
  report.port = typeof port;
  if (port) {
    const forged = { key: 'guess', cmd: 'dispatch', args: { message: { command: 'fromFrame' } } };
    try { report.forged = { ok: true, value: await port.postMessage(forged) }; }
    catch (e) { report.forged = { ok: false, error: String(e && e.message) }; }
  }
  try { report.parentShell = typeof window.parent.tarnellShell; } catch (e) { report.parentShell = 'blocked'; }
  window.parent.postMessage(report, '*');
})();
