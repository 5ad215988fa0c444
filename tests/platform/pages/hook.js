'use strict';
(async function () {
  const shell = window.tarnellShell;
  const report = { inlineRan: !!window.inlineRan };
  try { report.csp = (await fetch('/hooked.html')).headers.get('content-security-policy'); } catch (e) { report.csp = String(e); }
  location.href = '/blocked.html';
  setTimeout(() => {
    report.href = location.href;
    shell.invoke('dispatch', { message: { command: 'hooked', report } });
  }, 700);
})();
