'use strict';
(function () {
  const shell = window.tarnellShell;
  window.addEventListener('message', (e) => {
    shell.invoke('dispatch', { message: { command: 'frameReport', report: e.data } });
  });
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.src = '/child.html';
  document.body.appendChild(frame);
})();
