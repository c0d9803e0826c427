{% raw %}
// The time cursor: a slider under the timeline, a line across it, and the state panel of the
// instant. The fragment #t=SECONDS (from the start) names the instant.
(function () {
  "use strict";
  const source = document.getElementById("cursor-data");
  if (!source) return;
  const data = JSON.parse(source.textContent);
  const slider = document.getElementById("cursor");
  const timeline = document.getElementById("timeline-plot");
  const LEVELS = { 10: "DEBUG", 20: "INFO", 30: "WARN", 40: "ERROR", 50: "FATAL" };
  const LEVEL_COLORS = { 10: "#888", 20: "#2b7bba", 30: "#d9a200", 40: "#e34a33", 50: "#b2182b" };
  const DIAGNOSTIC = ["OK", "WARN", "ERROR", "STALE"];
  const DIAGNOSTIC_COLORS = ["#1a9850", "#d9a200", "#e34a33", "#777"];
  const LOG_LINES = 8;
  let cursor = 0;
  let drawn = null;

  const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const scans = data.scans.map((s) => {
    const raw = bytes(s.ranges);
    return { ...s, ranges: new Uint16Array(raw.buffer, 0, raw.length / 2) };
  });
  const costmaps = data.costmaps.map((c) => ({ ...c, cells: bytes(c.cells) }));

  // The position of the last element at or before t (-1 when none is).
  function lastAtOrBefore(length, timeOf, t) {
    let low = 0, high = length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (timeOf(middle) <= t + 1e-9) low = middle + 1; else high = middle;
    }
    return low - 1;
  }

  function text(element, value) { element.textContent = value; return element; }
  function make(tag, value, color) {
    const element = text(document.createElement(tag), value);
    if (color) element.style.color = color;
    return element;
  }
  function clock(offset) {
    const ms = data.start_ms + offset * 1000;
    return new Date(ms).toISOString().replace(/^.*T/, "");
  }
  function seconds(value) { return Number(value.toFixed(3)).toString(); }
  function degrees(radians) { return (radians * 180 / Math.PI).toFixed(1) + "°"; }

  function canvas(id) {
    const element = document.getElementById(id);
    const ratio = window.devicePixelRatio || 1;
    const width = element.clientWidth, height = element.clientHeight;
    element.width = Math.round(width * ratio);
    element.height = Math.round(height * ratio);
    const context = element.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    return { context, width, height };
  }

  function drawTrack(state) {
    const { context, width, height } = canvas("track-canvas");
    const tracks = data.tracks;
    if (!tracks.length) return;
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (const track of tracks) {
      for (let i = 0; i < track.x.length; i++) {
        minX = Math.min(minX, track.x[i]); maxX = Math.max(maxX, track.x[i]);
        minY = Math.min(minY, track.y[i]); maxY = Math.max(maxY, track.y[i]);
      }
    }
    const span = Math.max(maxX - minX, maxY - minY, 1);
    const scale = Math.min(width, height) * 0.85 / span;
    const cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
    const px = (x) => width / 2 + (x - cx) * scale, py = (y) => height / 2 - (y - cy) * scale;
    tracks.forEach((track, index) => {
      context.strokeStyle = index === 0 ? "#9ecae1" : "#ccc";
      context.lineWidth = 2;
      context.beginPath();
      track.x.forEach((x, i) => (i ? context.lineTo(px(x), py(track.y[i])) : context.moveTo(px(x), py(track.y[i]))));
      context.stroke();
      const at = lastAtOrBefore(track.t.length, (i) => track.t[i], cursor);
      if (at < 0) return;
      const pose = index === 0 && state.pose ? state.pose : [track.x[at], track.y[at], null];
      context.fillStyle = index === 0 ? "#08519c" : "#636363";
      context.beginPath();
      context.arc(px(pose[0]), py(pose[1]), 5, 0, 2 * Math.PI);
      context.fill();
      if (pose[2] !== null) {
        context.strokeStyle = context.fillStyle;
        context.beginPath();
        context.moveTo(px(pose[0]), py(pose[1]));
        context.lineTo(px(pose[0]) + 14 * Math.cos(pose[2]), py(pose[1]) - 14 * Math.sin(pose[2]));
        context.stroke();
      }
    });
  }

  function drawScan(state) {
    const { context, width, height } = canvas("scan-canvas");
    const reading = state.scan;
    if (!reading || reading.drawn === undefined) return;
    const scan = scans[reading.drawn];
    let far = 1;
    for (const cm of scan.ranges) if (cm) far = Math.max(far, cm / 100);
    far = Math.min(far, 30);
    const scale = Math.min(width, height) * 0.46 / far;
    const ox = width / 2, oy = height / 2;
    // The robot's forward (x) points up, its left (y) to the left.
    const point = (r, a) => [ox - r * Math.sin(a) * scale, oy - r * Math.cos(a) * scale];
    context.fillStyle = "#3182bd";
    scan.ranges.forEach((cm, i) => {
      if (!cm) return;
      const [x, y] = point(cm / 100, scan.angle_min + i * scan.angle_step);
      context.fillRect(x - 1.5, y - 1.5, 3, 3);
    });
    context.fillStyle = "#08519c";
    context.beginPath();
    context.moveTo(ox, oy - 9); context.lineTo(ox - 6, oy + 6); context.lineTo(ox + 6, oy + 6);
    context.fill();
    if (reading.closest !== null && reading.bearing !== null) {
      const [x, y] = point(reading.closest, reading.bearing);
      context.strokeStyle = "#e34a33";
      context.beginPath(); context.moveTo(ox, oy); context.lineTo(x, y); context.stroke();
      context.fillStyle = "#e34a33";
      context.beginPath(); context.arc(x, y, 4, 0, 2 * Math.PI); context.fill();
    }
  }

  function drawCostmap(state) {
    const { context, width, height } = canvas("costmap-canvas");
    if (!state.costmap) return;
    const map = costmaps[state.costmap.drawn];
    const image = context.createImageData(map.width, map.height);
    for (let row = 0; row < map.height; row++) {
      for (let column = 0; column < map.width; column++) {
        // Row 0 is the map's lowest y: drawn at the bottom.
        const cost = map.cells[row * map.width + column];
        const at = ((map.height - 1 - row) * map.width + column) * 4;
        const shade = 255 - cost;
        image.data[at] = cost > 128 ? 120 : shade;
        image.data[at + 1] = shade; image.data[at + 2] = shade; image.data[at + 3] = 255;
      }
    }
    const scale = Math.min(width / map.width, height / map.height);
    const offscreen = document.createElement("canvas");
    offscreen.width = map.width; offscreen.height = map.height;
    offscreen.getContext("2d").putImageData(image, 0, 0);
    context.imageSmoothingEnabled = false;
    context.drawImage(offscreen, (width - map.width * scale) / 2, (height - map.height * scale) / 2,
                      map.width * scale, map.height * scale);
  }

  function missingText(state, slot) {
    return (state.missing && state.missing[slot]) || "no reading";
  }

  function renderPanel() {
    const index = Math.max(0, lastAtOrBefore(data.states.length, (i) => data.states[i].t, cursor));
    const state = data.states[index] || { t: 0 };
    text(document.getElementById("cursor-time"), seconds(cursor) + " s · " + clock(cursor) + " UTC");
    const frame = data.tracks.length && data.tracks[0].frame ? "frame " + data.tracks[0].frame : "frame not recorded";
    text(document.getElementById("pose-text"), state.pose
      ? `${data.robot}: x ${state.pose[0].toFixed(2)} m, y ${state.pose[1].toFixed(2)} m` +
        (state.pose[2] === null ? "" : `, heading ${degrees(state.pose[2])}`) + ` (${frame})` +
        (state.speed ? `, ${state.speed[0].toFixed(2)} m/s` : "")
      : `${data.robot || "robot"}: ${missingText(state, "pose")}`);
    text(document.getElementById("scan-text"), state.scan
      ? (state.scan.closest === null ? `${state.scan.topic}: no valid return`
        : `${state.scan.topic}: closest ${state.scan.closest.toFixed(2)} m at ${degrees(state.scan.bearing)}`) +
        `, ${seconds(state.scan.age)} s old`
      : missingText(state, "scan"));
    if (state.costmap) text(document.getElementById("costmap-caption"), costmaps[state.costmap.drawn].caption);
    text(document.getElementById("costmap-text"), state.costmap
      ? `${state.costmap.topic}: ${state.costmap.occupied} occupied cells, ${seconds(state.costmap.age)} s old`
      : missingText(state, "costmap"));
    drawTrack(state); drawScan(state); drawCostmap(state);

    const active = document.getElementById("active");
    active.replaceChildren();
    for (const incident of data.incidents) {
      if (incident.start <= cursor + 1e-9 && cursor <= incident.end + 1e-9) {
        const item = make("li", `${incident.number}. ${incident.kind}: ${incident.summary}`, incident.color);
        item.addEventListener("click", () => selectIncident(incident.number));
        active.append(item);
      }
    }
    if (!active.children.length) active.append(make("li", "none"));

    const diagnostics = document.getElementById("diagnostics");
    diagnostics.replaceChildren();
    for (const status of data.diagnostics) {
      const at = lastAtOrBefore(status.changes.length, (i) => status.changes[i][0], cursor);
      if (at < 0) continue;
      const [, level, message] = status.changes[at];
      diagnostics.append(make("li", `${DIAGNOSTIC[level] || level} ${status.name}: ${message}`, DIAGNOSTIC_COLORS[level]));
    }
    if (!diagnostics.children.length) diagnostics.append(make("li", "none yet"));

    const logs = document.getElementById("logs");
    logs.replaceChildren();
    const last = lastAtOrBefore(data.logs.length, (i) => data.logs[i][0], cursor);
    for (let i = Math.max(0, last - LOG_LINES + 1); i <= last; i++) {
      const [t, level, node, message] = data.logs[i];
      logs.append(make("li", `${seconds(t)} s ${LEVELS[level] || level} ${node}: ${message}`, LEVEL_COLORS[level]));
    }
    if (!logs.children.length) logs.append(make("li", "none yet"));
  }

  function drawLine() {
    if (!timeline || !window.Plotly || !timeline.layout) return;
    const when = new Date(data.start_ms + cursor * 1000).toISOString();
    const shapes = (timeline.layout.shapes || []).filter((shape) => shape.name !== "cursor");
    shapes.push({ type: "line", name: "cursor", xref: "x", yref: "paper", x0: when, x1: when,
                  y0: 0, y1: 1, line: { color: "#08519c", width: 2 } });
    window.Plotly.relayout(timeline, { shapes });
  }

  let pending = false;
  function setCursor(t, { fragment = true } = {}) {
    if (!Number.isFinite(t)) return;
    cursor = Math.min(Math.max(t, 0), data.duration);
    slider.value = cursor;
    if (fragment) {
      const hash = "#t=" + seconds(cursor);
      if (location.hash !== hash) history.replaceState(null, "", hash);
    }
    renderPanel();
    if (!pending) {
      pending = true;
      requestAnimationFrame(() => { pending = false; drawLine(); });
    }
  }

  function fromFragment() {
    const match = /^#t=(-?[0-9.]+)$/.exec(location.hash);
    return match ? Number(match[1]) : null;
  }

  function selectIncident(number) {
    const incident = data.incidents.find((i) => i.number === number);
    if (!incident) return;
    setCursor(incident.start);
    const details = document.getElementById("incident-" + number);
    if (details) {
      details.open = true;
      details.scrollIntoView({ block: "start" });
    }
  }
  window.vantorelCursor = { set: setCursor, get: () => cursor, selectIncident };

  slider.addEventListener("input", () => setCursor(Number(slider.value)));
  window.addEventListener("hashchange", () => {
    const t = fromFragment();
    if (t !== null && Math.abs(t - cursor) > 1e-9) setCursor(t, { fragment: false });
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    const target = event.target;
    if (target === slider || (target && /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return;
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const step = data.step * (event.shiftKey ? 10 : 1);
    setCursor(cursor + (event.key === "ArrowRight" ? step : -step));
    event.preventDefault();
  });
  document.querySelectorAll("details.incident").forEach((details) => {
    const number = Number(details.dataset.number);
    details.querySelector("summary").addEventListener("click", () => {
      if (details.open) return;  // closing it leaves the cursor where it is
      const incident = data.incidents.find((i) => i.number === number);
      if (incident) setCursor(incident.start);
      requestAnimationFrame(() => details.scrollIntoView({ block: "start" }));
    });
  });

  function clickedTime(event) {
    const layout = timeline._fullLayout;
    const axis = layout && layout.xaxis;
    if (!axis || typeof axis.p2l !== "function") return null;
    const box = timeline.getBoundingClientRect();
    const value = axis.p2l(event.clientX - box.left - axis._offset);
    return Number.isFinite(value) ? (value - data.start_ms) / 1000 : null;
  }
  if (timeline) {
    timeline.addEventListener("click", (event) => {
      const cover = event.target.closest && event.target.closest("[data-subplot]");
      if (!cover) return;
      const t = clickedTime(event);
      if (t === null) return;
      const row = cover.getAttribute("data-subplot").match(/^x(\d*)y/);
      const rowNumber = row && row[1] ? Number(row[1]) : 1;
      const band = data.incidents.find((i) => i.rows.includes(rowNumber) && i.start - data.pad <= t && t <= i.end + data.pad);
      if (band) selectIncident(band.number); else setCursor(t);
    });
  }

  const opened = fromFragment();
  setCursor(opened === null ? 0 : opened, { fragment: opened !== null });
  window.addEventListener("resize", renderPanel);
})();
{% endraw %}
