'use strict';
// Subframes of the empty documents about:srcdoc and about:blank load; the top frame, told to go
// to one of them, must not leave the page. Each load reports once.
(function () {
  const shell = window.tarnellShell;
  const send = (message) => shell.invoke('dispatch', { message });
  const loaded = (frame) => new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  const url = (frame) => { try { return frame.contentWindow.location.href; } catch (e) { return String(e); } };

  async function frames() {
    const doc = document.createElement('iframe');
    doc.srcdoc = '<p id="inner">from srcdoc</p>';
    const blank = document.createElement('iframe');
    blank.src = 'about:blank';
    const both = Promise.all([loaded(doc), loaded(blank)]);
    document.body.append(doc, blank);
    await both;
    const report = {
      srcdoc: url(doc),
      srcdocText: doc.contentDocument ? doc.contentDocument.body.textContent : null,
      blank: url(blank),
    };
    // A later navigation of a subframe to about:blank.
    blank.src = '/child.html';
    await loaded(blank);
    report.child = url(blank);
    const again = loaded(blank);
    blank.src = 'about:blank';
    await again;
    report.blankAgain = url(blank);
    return report;
  }

  shell.listen('launcher-message', (msg) => {
    if (msg.type !== 'top') return;
    try { location.href = msg.data.url; } catch (e) { /* refused */ }
    setTimeout(() => send({ command: 'stillHere', href: location.href, asked: msg.data.url }), 700);
  }).then(async () => send({ command: 'frames', href: location.href, report: await frames() }));
})();
