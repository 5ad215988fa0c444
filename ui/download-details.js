// Download details dialog (`downloads`): the measured counters of the current transfer, its
// figures and two step charts of network and file-write speed over the last one or five minutes.
(function () {
  "use strict";
  const WIDTH = 680;             // chart view box: 680 x 96 units, stretched to the plot
  const BASE_Y = 94;             // y of a zero rate; the top of the scale sits 91 units higher
  const SPAN_Y = 91;
  const FLOOR_Y = 95;            // the filled area closes down to here
  const GRID = [1, 32, 64, 95];
  const KEEP_SECONDS = 301;      // samples kept behind the newest: a little over five minutes
  const SPEED_WINDOW = 3;        // current speed: measured over the last three seconds
  const STALL_SECONDS = 0.05;    // past the last sample by more than this, the chart shows 0 B/s
  const MIN_SCALE = 1024;        // B/s: the lowest scale top before the 15% headroom
  const REFRESH_MS = 500;
  const MOVING = ["copy", "download"];
  const PAUSABLE = ["copy", "resume", "download"];
  const SVG = "http://www.w3.org/2000/svg";

  const count = (value) => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
  const fixed = (value) => value.toFixed(2);

  function clock() {
    return performance.now() / 1000;
  }

  function minutesSeconds(seconds) {
    const whole = Math.max(0, Math.floor(seconds));
    return Math.floor(whole / 60) + ":" + String(whole % 60).padStart(2, "0");
  }

  // The scale top: rounded up to one significant digit.
  function scaleTop(rate) {
    const value = Math.max(MIN_SCALE, rate) * 1.15;
    const step = Math.pow(10, Math.floor(Math.log10(value)));
    return Math.ceil(value / step - 1e-9) * step;
  }

  window.QvDownloadDetails = function (helpers) {
    const { t, size, duration, send, current } = helpers;
    const $ = (id) => document.getElementById(id);
    const dialog = $("downloads");

    let samples = [];
    let transfer = null;
    let latest = null;
    let network = null;
    let file = "";
    let files = null;
    let range = 60;
    let lastWall = 0;
    let frozen = 0;
    let cursor = null;
    let pending = false;
    let error = null;
    let cancelled = false;
    let timer = null;

    function reset() {
      samples = [];
      transfer = null;
      latest = null;
      network = null;
      file = "";
      files = null;
      lastWall = 0;
      frozen = 0;
      cursor = null;
      error = null;
      cancelled = false;
    }

    function takeFileFacts(record) {
      if (typeof record.file === "string" && record.file) file = record.file;
      if (count(record.filesTotal) > 0) files = { done: count(record.filesDone), total: count(record.filesTotal) };
    }

    function progress(record) {
      latest = record;
      takeFileFacts(record);
      const id = typeof record.transferId === "string" ? record.transferId : "";
      if (!id) return;
      if (id !== transfer) {
        const keep = latest;
        reset();
        latest = keep;
        transfer = id;
        samples = [{ t: 0, network: 0, disk: 0 }];
        takeFileFacts(record);
      }
      const sample = { t: count(record.elapsedSeconds), network: count(record.networkBytes), disk: count(record.diskBytes) };
      const last = samples[samples.length - 1];
      if (sample.t < last.t || sample.network < last.network || sample.disk < last.disk) return;
      if (samples.length >= 2 && Math.floor(sample.t * 2) === Math.floor(last.t * 2)) samples[samples.length - 1] = sample;
      else samples.push(sample);
      while (samples.length > 2 && sample.t - samples[1].t > KEEP_SECONDS) samples.shift();
      lastWall = clock();
      frozen = sample.t;
      const finite = (v) => typeof v === "number" && Number.isFinite(v);
      if (finite(record.downloadDone) && finite(record.downloadTotal)) network = { done: count(record.downloadDone), total: count(record.downloadTotal) };
      else if (record.phase === "download") network = { done: count(record.done), total: count(record.total) };
    }

    function phaseOf(record) {
      return record && typeof record.phase === "string" ? record.phase : "";
    }

    function nowFor(state) {
      if (!samples.length) return 0;
      const last = samples[samples.length - 1];
      if (state && state.busy === true && MOVING.includes(phaseOf(latest))) return last.t + Math.max(0, clock() - lastWall);
      return Math.max(last.t, frozen);
    }

    function stateChanged(next, previous) {
      const prev = previous || {};
      if (next.gameFolder !== prev.gameFolder || next.mode !== prev.mode) {
        reset();
        if (dialog && dialog.open) dialog.close();
      } else if (next.busy === true && prev.busy !== true) {
        reset();
      }
      pending = false;
      if (next.busy !== true && samples.length) frozen = nowFor(prev);
    }

    function notice(n) {
      const state = current().state;
      if (n.key === "notice.cancelled" && state.busy === true) cancelled = true;
      if (n.level === "bad" && dialog && dialog.open) {
        error = n;
        pending = false;
      }
    }

    // Consecutive samples as intervals; a copy of the last sample at the current time comes
    // first when the transfer has stalled, so that the last interval reads 0 B/s.
    function intervals(now) {
      const points = samples.slice();
      const last = points[points.length - 1];
      if (last && now > last.t + STALL_SECONDS) points.push({ t: now, network: last.network, disk: last.disk });
      const out = [];
      for (let i = 1; i < points.length; i += 1) {
        const a = points[i - 1];
        const b = points[i];
        const span = b.t - a.t;
        if (span <= 0) continue;
        out.push({ from: a.t, to: b.t, network: (b.network - a.network) / span, disk: (b.disk - a.disk) / span });
      }
      return out;
    }

    function currentSpeed(name, state, now) {
      if (state.busy !== true || !samples.length) return 0;
      if (name === "network" && latest && latest.waitingForNetwork === true) return 0;
      const last = samples[samples.length - 1];
      let from = samples[0];
      for (let i = samples.length - 1; i >= 0; i -= 1) {
        if (samples[i].t <= now - SPEED_WINDOW) {
          from = samples[i];
          break;
        }
      }
      const span = now - from.t;
      return span > 0 ? (last[name] - from[name]) / span : 0;
    }

    function chart(svg, name, visible, now) {
      if (!svg) return 0;
      const peak = visible.reduce((high, iv) => Math.max(high, iv[name]), 0);
      const top = scaleTop(peak);
      const x = (time) => clamp((WIDTH * (time - now + range)) / range, 0, WIDTH);
      const y = (rate) => BASE_Y - Math.min(1, rate / top) * SPAN_Y;
      const points = [];
      for (const iv of visible) {
        points.push([x(iv.from), y(iv[name])], [x(iv.to), y(iv[name])]);
      }
      const line = points.map((p, i) => (i ? "L" : "M") + fixed(p[0]) + " " + fixed(p[1])).join(" ");
      const area = points.length
        ? "M" + fixed(points[0][0]) + " " + FLOOR_Y + " " + points.map((p) => "L" + fixed(p[0]) + " " + fixed(p[1])).join(" ") +
          " L" + fixed(points[points.length - 1][0]) + " " + FLOOR_Y + " Z"
        : "";
      svg.querySelector(".chart__line").setAttribute("d", line);
      svg.querySelector(".chart__area").setAttribute("d", area);
      const mark = svg.querySelector(".chart__cursor");
      const showCursor = cursor !== null && visible.length > 0;
      mark.style.display = showCursor ? "" : "none";
      if (showCursor) {
        mark.setAttribute("x1", fixed(cursor * WIDTH));
        mark.setAttribute("x2", fixed(cursor * WIDTH));
      }
      const label = $(svg.id + "-top");
      if (label) label.textContent = t("progress.speed", { speed: size(top) });
      return peak;
    }

    function status(state, record) {
      if (state.busy !== true) {
        if (error || cancelled) return t("downloads.stopped");
        if (!transfer && state.verified === true && state.paused !== true) {
          return t("downloads.checked", files ? { done: files.total, total: files.total } : { done: "—", total: "—" });
        }
        if (state.verified === true) return t("downloads.finished");
        if (state.paused === true) return t("downloads.paused");
        return t("downloads.stopped");
      }
      if (record && record.phase === "download" && record.waitingForNetwork === true) return t("progress.waiting");
      const phase = phaseOf(record);
      return t("phase." + (!record ? "check" : phase === "done" ? "apply" : phase || "check"));
    }

    function setFigure(id, value, sub) {
      $(id).textContent = value || "—";
      const below = $(id + "-sub");
      if (below) below.textContent = sub || "";
    }

    function render() {
      const { state } = current();
      const history = $("download-history");
      if (history) history.hidden = !(transfer || state.busy === true);
      if (!dialog || !dialog.open) return;
      const now = nowFor(state);
      const all = intervals(now);
      const visible = all.filter((iv) => iv.to >= now - range);
      const peak = chart($("downloads-network"), "network", visible, now);
      chart($("downloads-disk"), "disk", visible, now);
      const busy = state.busy === true;
      const record = latest;
      const phase = phaseOf(record);
      const waiting = phase === "download" && record && record.waitingForNetwork === true;
      $("downloads-status").textContent = status(state, record);

      if (network) {
        const done = network.total > 0 ? Math.min(network.done, network.total) : network.done;
        setFigure("downloads-received", size(done), t("progress.of", { done: size(done), total: size(network.total) }));
        const eta = busy && phase === "download" && !waiting && count(record.eta) > 0 ? t("progress.eta", { time: duration(count(record.eta)) }) : "";
        setFigure("downloads-remaining", size(Math.max(0, network.total - network.done)), eta);
      } else {
        setFigure("downloads-received", "", "");
        setFigure("downloads-remaining", "", "");
      }
      if (samples.length) {
        const last = samples[samples.length - 1];
        const average = now > 0 ? last.network / now : 0;
        setFigure("downloads-peak", t("progress.speed", { speed: size(peak) }), t("downloads.average", { speed: t("progress.speed", { speed: size(average) }) }));
        setFigure("downloads-written", size(last.disk), t("downloads.elapsed", { time: minutesSeconds(now) }));
      } else {
        setFigure("downloads-peak", "", "");
        setFigure("downloads-written", "", "");
      }
      $("downloads-network-speed").textContent = t("progress.speed", { speed: size(currentSpeed("network", state, now)) });
      $("downloads-disk-speed").textContent = t("progress.speed", { speed: size(currentSpeed("disk", state, now)) });

      const empty = $("downloads-empty");
      empty.hidden = all.length > 0;
      const checking = (phase === "check" || phase === "quickCheck") && !transfer;
      empty.textContent = t(checking ? "downloads.checkingHint" : "downloads.empty");

      $("downloads-ago").textContent = t("downloads.ago", { time: duration(range) });
      let inspect = "";
      if (cursor !== null) {
        const at = now - range + cursor * range;
        const hit = all.find((iv) => iv.to >= at);
        if (at >= 0 && samples.length && at >= samples[0].t && hit) {
          inspect = [
            minutesSeconds(at),
            t("downloads.network") + " " + t("progress.speed", { speed: size(hit.network) }),
            t("downloads.disk") + " " + t("progress.speed", { speed: size(hit.disk) }),
          ].join(" · ");
        }
      }
      $("downloads-cursor").textContent = inspect;

      const name = $("downloads-file");
      name.textContent = file || "—";
      name.title = file;
      const completed = !busy && state.verified === true;
      $("downloads-files").textContent = files ? t("downloads.files", { done: completed ? files.total : files.done, total: files.total }) : "";

      const errorLine = $("downloads-error");
      const errorText = error ? (error.key && t(error.key, error.params && typeof error.params === "object" ? error.params : {})) || (typeof error.message === "string" ? error.message : "") : "";
      errorLine.textContent = errorText;
      errorLine.hidden = !errorText;
      dialog.classList.toggle("has-error", Boolean(errorText));

      const resumable = !busy && state.paused === true && state.running !== true;
      const button = $("downloads-pause");
      button.querySelector("span").textContent = t(resumable ? "play.resume" : "client.pause");
      button.disabled = pending || !((busy && PAUSABLE.includes(phase)) || resumable);
    }

    function open() {
      if (!dialog || dialog.open || document.querySelector("dialog[open]")) return;
      dialog.showModal();
      render();
      timer = setInterval(render, REFRESH_MS);
    }

    function setRange(seconds) {
      range = seconds;
      cursor = null;
      document.querySelectorAll("[data-download-range]").forEach((tab) => {
        const on = Number(tab.getAttribute("data-download-range")) === seconds;
        tab.classList.toggle("is-active", on);
        tab.setAttribute("aria-checked", on ? "true" : "false");
      });
      render();
    }

    function setCursor(value) {
      cursor = value === null ? null : clamp(value, 0, 1);
      render();
    }

    // Static chart markup: grid, filled area, line and cursor in one view box.
    for (const id of ["downloads-network", "downloads-disk"]) {
      const svg = $(id);
      if (!svg) continue;
      for (const gy of GRID) {
        const grid = document.createElementNS(SVG, "line");
        grid.setAttribute("class", "chart__grid");
        grid.setAttribute("x1", "0");
        grid.setAttribute("x2", String(WIDTH));
        grid.setAttribute("y1", String(gy));
        grid.setAttribute("y2", String(gy));
        svg.appendChild(grid);
      }
      for (const part of ["chart__area", "chart__line"]) {
        const path = document.createElementNS(SVG, "path");
        path.setAttribute("class", part);
        svg.appendChild(path);
      }
      const mark = document.createElementNS(SVG, "line");
      mark.setAttribute("class", "chart__cursor");
      mark.setAttribute("y1", "0");
      mark.setAttribute("y2", "96");
      mark.style.display = "none";
      svg.appendChild(mark);
    }

    for (const id of ["download-details-open", "download-history"]) {
      const button = $(id);
      if (button) button.addEventListener("click", open);
    }
    if (dialog) {
      dialog.addEventListener("close", () => {
        clearInterval(timer);
        timer = null;
        cursor = null;
        const history = $("download-history");
        const block = $("progress2");
        if (history && !history.hidden && block && block.hidden) history.focus();
      });
    }
    document.querySelectorAll("[data-download-range]").forEach((tab) => {
      tab.addEventListener("click", () => setRange(Number(tab.getAttribute("data-download-range")) === 300 ? 300 : 60));
    });
    const charts = document.querySelector(".downloads__charts");
    if (charts) {
      const plot = () => $("downloads-network") || charts;
      charts.addEventListener("pointermove", (event) => {
        const box = plot().getBoundingClientRect();
        if (box.width > 0) setCursor((event.clientX - box.left) / box.width);
      });
      charts.addEventListener("pointerleave", () => setCursor(null));
      charts.addEventListener("keydown", (event) => {
        const step = 1 / range;
        let next;
        if (event.key === "ArrowLeft") next = (cursor === null ? 1 : cursor) - step;
        else if (event.key === "ArrowRight") next = (cursor === null ? 1 : cursor) + step;
        else if (event.key === "Home") next = 0;
        else if (event.key === "End") next = 1;
        else return;
        event.preventDefault();
        setCursor(next);
      });
    }
    const pauseButton = $("downloads-pause");
    if (pauseButton) {
      pauseButton.addEventListener("click", () => {
        if (pauseButton.disabled) return;
        const busy = current().state.busy === true;
        pending = true;
        send(busy ? "pause" : "update");
        render();
      });
    }

    return { progress: progress, stateChanged: stateChanged, notice: notice, render: render };
  };
})();
