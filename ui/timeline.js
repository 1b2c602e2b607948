// The timeline: a waveform, one lane per speaker with its turns, and a time
// axis, drawn on one canvas. Every speaker has a colour and a fill pattern
// and its lane is labelled, so colour is never the only cue. Zoom and
// scroll change the visible window; a click or Enter plays a turn.
//
// A frame costs what is on screen, not what was recorded: the waveform is
// drawn from the level of a min/max pyramid whose blocks are about half a
// pixel wide (a few reads per pixel column at any zoom), the turns in view
// are found by bisection, and turns closer than a pixel in one lane are
// drawn as one box. Every change asks for a frame; the drawing itself
// happens once, in the next animation frame, after the page's layout is
// known, so a burst of changes costs one drawing.

// Colours that stay apart for the common colour-vision deficiencies
// (Okabe and Ito), each with a pattern of its own.
const COLOURS = ["#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442", "#999999"];
const PATTERNS = ["solid", "stripes", "dots", "cross", "hlines", "vlines", "back", "checks"];
export const STYLE_COUNT = COLOURS.length;
export const PATTERN_NAMES = {
  solid: "solid", stripes: "stripes", dots: "dots", cross: "cross-hatch",
  hlines: "horizontal lines", vlines: "vertical lines", back: "back stripes", checks: "checks",
};

const LABEL_MIN = 96;  // CSS px for the lane labels, at least
const WAVE_H = 56;
const LANE_H = 30;
const AXIS_H = 22;
const BLOCK = 256;     // samples per block of the pyramid's finest level
const RATE = 16000;

export function styleOf(index) {
  return { colour: COLOURS[index % COLOURS.length], pattern: PATTERNS[index % PATTERNS.length] };
}

// An 8x8 tile of `style`, for canvas patterns and the summary's swatches.
export function paintTile(ctx, style, x, y, size) {
  ctx.fillStyle = style.colour;
  ctx.fillRect(x, y, size, size);
  ctx.fillStyle = "rgba(0,0,0,0.55)";
  const s = size / 8;
  const px = (i, j) => ctx.fillRect(x + i * s, y + j * s, s, s);
  for (let i = 0; i < 8; i++) {
    for (let j = 0; j < 8; j++) {
      switch (style.pattern) {
        case "stripes": if ((i + j) % 4 === 0) px(i, j); break;
        case "back": if ((i - j + 8) % 4 === 0) px(i, j); break;
        case "dots": if (i % 4 === 1 && j % 4 === 1) { px(i, j); } break;
        case "cross": if ((i + j) % 4 === 0 || (i - j + 8) % 4 === 0) px(i, j); break;
        case "hlines": if (j % 4 === 0) px(i, j); break;
        case "vlines": if (i % 4 === 0) px(i, j); break;
        case "checks": if ((Math.floor(i / 2) + Math.floor(j / 2)) % 2 === 0) px(i, j); break;
        default: break;
      }
    }
  }
}

function niceStep(secondsPerPx) {
  const want = secondsPerPx * 90;
  for (const s of [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600]) {
    if (s >= want) return s;
  }
  return 7200;
}

// m:ss, or m:ss.s when `step` is under a second.
export function clock(t, step = 1) {
  const digits = step < 1 ? 1 : 0;
  const scale = 10 ** digits;
  const whole = Math.round(t * scale);
  const m = Math.floor(whole / (60 * scale));
  const s = (whole - m * 60 * scale) / scale;
  return `${m}:${s < 10 ? "0" : ""}${s.toFixed(digits)}`;
}

export class Timeline {
  constructor(canvas, { onSelect, onPlay }) {
    this.canvas = canvas;
    this.ctx = null;        // made at the first use, not while the page loads
    this.onSelect = onSelect;
    this.onPlay = onPlay;
    this.segments = [];
    this.lanes = [];
    this.labels = new Map();
    this.view = { start: 0, span: 1 };
    this.selected = -1;
    this.tiles = [];        // canvas pattern of each style, made once
    this.frame = 0;         // the requested animation frame, 0 when none
    this.drawnWidth = 0;    // the CSS width of the last drawing
    this.labelW = LABEL_MIN;  // the lane labels' width, from their text
    this.playhead = -1;     // seconds, or -1 when nothing plays
    this.waveNote = "";     // said where the waveform is missing
    this.afterDraw = [];
    canvas.addEventListener("click", (e) => this.click(e));
    canvas.addEventListener("keydown", (e) => this.key(e));
    canvas.addEventListener("wheel", (e) => this.wheel(e), { passive: false });
    // Fires after layout; a width the last drawing already had needs nothing.
    new ResizeObserver(() => {
      if (this.canvas.clientWidth !== this.drawnWidth) this.draw();
    }).observe(canvas);
  }

  // Takes a new answer; setLabels then draws it. result: the /v1/diarize
  // answer; samples: Int16Array of the recording (16 kHz) or null when only
  // the server has decoded it; wave: its wavePeaks, made while the server
  // works (computed here when missing).
  setResult(result, samples, wave) {
    this.seconds = Math.max(result.seconds, 0.01);
    this.segments = result.segments;
    const lanes = result.speakers.map((s) => s.speaker);
    const known = new Set(lanes);
    for (const seg of this.segments) {
      if (!known.has(seg.speaker)) {
        known.add(seg.speaker);
        lanes.push(seg.speaker);
      }
    }
    this.lanes = lanes;
    this.laneOf = new Map(lanes.map((id, i) => [id, i]));
    this.styles = lanes.map((_, i) => styleOf(i));
    this.prepare();
    this.index = turnIndex(this.segments);
    this.peaks = samples ? wave || wavePeaks(samples) : null;
    this.samples = samples;
    this.waveNote = "";
    this.selected = -1;
    this.playhead = -1;
    this.view = { start: 0, span: this.seconds };
    // The height follows from the lanes alone: set here, it needs no layout.
    this.canvas.style.height = this.height() + "px";
  }

  // Makes the pattern of every style (a few milliseconds, the same for
  // every answer): the page calls it when idle after loading, so that no
  // answer waits for it; an answer before that makes them itself.
  prepare() {
    if (!this.ctx) this.ctx = this.canvas.getContext("2d");
    for (let i = this.tiles.length; i < COLOURS.length; i++) {
      const tile = document.createElement("canvas");
      tile.width = tile.height = 8;
      paintTile(tile.getContext("2d"), styleOf(i), 0, 0, 8);
      this.tiles.push(this.ctx.createPattern(tile, "repeat"));
    }
  }

  tile(lane) {
    return this.tiles[lane % this.tiles.length];
  }

  setLabels(labels) {
    this.labels = labels;
    this.labelW = 0;  // measured again at the next drawing
    this.draw();
  }

  // The waveform of a recording decoded after its answer came (by the
  // server, for a format the browser cannot read).
  setSamples(samples, note = "") {
    this.waveNote = note;
    this.samples = samples;
    this.peaks = samples ? wavePeaks(samples) : null;
    this.draw();
  }

  // Where playback is, in seconds; -1 hides the playhead.
  setPlayhead(t) {
    if (t === this.playhead) return;
    this.playhead = t;
    this.draw();
  }

  fit() {
    this.view = { start: 0, span: this.seconds };
    this.draw();
  }

  zoom(factor, centre) {
    const span = Math.min(this.seconds, Math.max(0.5, this.view.span / factor));
    const c = centre === undefined ? this.view.start + this.view.span / 2 : centre;
    this.view = { start: this.clampStart(c - span / 2, span), span };
    this.draw();
  }

  // fraction: 0..1 of the scrollable range.
  scrollTo(fraction) {
    this.view.start = this.clampStart(fraction * (this.seconds - this.view.span), this.view.span);
    this.draw();
  }

  scrollFraction() {
    const room = this.seconds - this.view.span;
    return room > 0 ? this.view.start / room : 0;
  }

  clampStart(start, span) {
    return Math.min(Math.max(0, start), Math.max(0, this.seconds - span));
  }

  select(i, reveal = true) {
    if (i < 0 || i >= this.segments.length) return;
    this.selected = i;
    const seg = this.segments[i];
    if (reveal && (seg.start < this.view.start || seg.end > this.view.start + this.view.span)) {
      this.view.start = this.clampStart(seg.start - this.view.span * 0.1, this.view.span);
    }
    this.draw();
    this.onSelect(seg, i);
  }

  height() {
    return WAVE_H + LANE_H * Math.max(1, this.lanes.length) + AXIS_H;
  }

  // The plot's width from the canvas's width in CSS pixels.
  geometry(width) {
    width = Math.max(200, Math.round(width));
    const labelW = Math.min(this.labelW || LABEL_MIN, Math.round(width * 0.45));
    return { width, height: this.height(), plot: width - labelW, labelW };
  }

  timeAt(x, g) {
    return this.view.start + ((x - g.labelW) / g.plot) * this.view.span;
  }

  // The position of a pointer event in the canvas's content box.
  pointer(e) {
    const rect = this.canvas.getBoundingClientRect();
    return { x: e.clientX - rect.left - this.canvas.clientLeft, y: e.clientY - rect.top - this.canvas.clientTop,
      g: this.geometry(this.canvas.clientWidth) };
  }

  click(e) {
    const { x, y, g } = this.pointer(e);
    if (x < g.labelW || !this.index) return;
    const t = this.timeAt(x, g);
    const lane = Math.floor((y - WAVE_H) / LANE_H);
    const anyLane = lane < 0 || lane >= this.lanes.length;
    // The earliest turn under the pointer in the lane clicked.
    let hit = -1;
    this.index.each(t, t, (i) => {
      const s = this.segments[i];
      if ((anyLane || this.laneOf.get(s.speaker) === lane) && (hit < 0 || i < hit)) hit = i;
    });
    if (hit >= 0) {
      this.select(hit, false);
      this.onPlay(this.segments[hit]);
    }
  }

  key(e) {
    if (!this.segments.length) return;
    let handled = true;
    switch (e.key) {
      case "ArrowRight": this.select(Math.min(this.segments.length - 1, this.selected + 1)); break;
      case "ArrowLeft": this.select(Math.max(0, this.selected - 1)); break;
      case "Enter": case " ":
        if (this.selected < 0) this.select(0);
        this.onPlay(this.segments[this.selected]);
        break;
      case "+": case "=": this.zoom(2, this.selected >= 0 ? this.segments[this.selected].start : undefined); break;
      case "-": case "_": this.zoom(0.5); break;
      case "Home": case "0": this.fit(); break;
      case "PageDown": this.view.start = this.clampStart(this.view.start + this.view.span * 0.8, this.view.span); this.draw(); break;
      case "PageUp": this.view.start = this.clampStart(this.view.start - this.view.span * 0.8, this.view.span); this.draw(); break;
      default: handled = false;
    }
    if (handled) e.preventDefault();
  }

  wheel(e) {
    const { x, g } = this.pointer(e);
    e.preventDefault();
    if (e.ctrlKey || e.metaKey) {
      this.zoom(e.deltaY < 0 ? 1.25 : 0.8, this.timeAt(x, g));
    } else {
      const d = (e.deltaX || e.deltaY) / g.plot * this.view.span;
      this.view.start = this.clampStart(this.view.start + d, this.view.span);
      this.draw();
    }
  }

  // Asks for a drawing in the next animation frame; `then`, if given, runs
  // once that frame's drawing is done.
  draw(then) {
    if (then) this.afterDraw.push(then);
    if (!this.frame) this.frame = requestAnimationFrame(() => this.paint());
  }

  paint() {
    this.frame = 0;
    const done = this.afterDraw;
    this.afterDraw = [];
    // Hidden (no result yet): nothing to draw, and the observer asks again
    // when the canvas gets a size.
    const cssWidth = this.canvas.clientWidth;
    if (this.index && cssWidth > 0) this.render(cssWidth);
    for (const f of done) f();
  }

  // The lane labels' width: the widest label, whole, and room for the
  // swatch in front of it (at most 45 % of the canvas, see geometry).
  measureLabels() {
    this.ctx.font = "12px system-ui, sans-serif";
    let widest = 0;
    for (const id of this.lanes) widest = Math.max(widest, this.ctx.measureText(this.labels.get(id) || id).width);
    this.labelW = Math.max(LABEL_MIN, Math.ceil(widest) + 32);
  }

  render(cssWidth) {
    if (!this.labelW) this.measureLabels();
    const g = this.geometry(cssWidth);
    const LABEL_W = g.labelW;
    this.drawnWidth = cssWidth;
    const dpr = window.devicePixelRatio || 1;
    const ctx = this.ctx;
    if (this.canvas.width !== Math.round(g.width * dpr) || this.canvas.height !== Math.round(g.height * dpr)) {
      this.canvas.width = Math.round(g.width * dpr);
      this.canvas.height = Math.round(g.height * dpr);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, g.width, g.height);
    ctx.font = "12px system-ui, sans-serif";
    ctx.textBaseline = "middle";
    const { start, span } = this.view;
    const end = start + span;
    const x = (t) => LABEL_W + ((t - start) / span) * g.plot;

    // Waveform: one rectangle per pixel column, filled at once.
    ctx.fillStyle = "#f6f8fa";
    ctx.fillRect(LABEL_W, 0, g.plot, WAVE_H);
    ctx.fillStyle = "#57606a";
    ctx.fillText("waveform", 6, WAVE_H / 2);
    if (this.peaks) {
      const mid = WAVE_H / 2;
      const cols = columns(this.samples, this.peaks, start * RATE, (span * RATE) / g.plot, g.plot);
      ctx.beginPath();
      for (let px = 0; px < g.plot; px++) {
        const lo = cols[2 * px], hi = cols[2 * px + 1];
        if (hi <= lo) continue;
        ctx.rect(LABEL_W + px, mid - hi * mid, 1, Math.max(1, (hi - lo) * mid));
      }
      ctx.fillStyle = "#3d4754";
      ctx.fill();
    } else {
      ctx.fillText(this.waveNote, LABEL_W + 8, WAVE_H / 2);
    }

    // Lanes: label, swatch, and the turns in view.
    for (let i = 0; i < this.lanes.length; i++) {
      const y = WAVE_H + i * LANE_H;
      ctx.fillStyle = i % 2 ? "#ffffff" : "#fbfbfc";
      ctx.fillRect(0, y, g.width, LANE_H);
      ctx.fillStyle = this.styles[i].colour;
      ctx.fillRect(4, y + 8, 14, 14);
      ctx.fillStyle = this.tile(i);
      ctx.fillRect(4, y + 8, 14, 14);
      ctx.fillStyle = "#1b1f24";
      ctx.fillText(fitted(ctx, this.labels.get(this.lanes[i]) || this.lanes[i], LABEL_W - 28), 24, y + LANE_H / 2);
    }
    this.drawTurns(ctx, g, x, start, end);
    if (this.selected >= 0) {
      const s = this.segments[this.selected];
      const lane = this.laneOf.get(s.speaker);
      ctx.strokeStyle = "#0a58ca";
      ctx.lineWidth = 3;
      ctx.strokeRect(x(s.start) - 1, WAVE_H + lane * LANE_H + 2, x(s.end) - x(s.start) + 2, LANE_H - 4);
      ctx.fillStyle = "rgba(10,88,202,0.12)";
      ctx.fillRect(x(s.start), 0, x(s.end) - x(s.start), WAVE_H);
    }

    // Time axis.
    const axisY = WAVE_H + LANE_H * this.lanes.length;
    ctx.fillStyle = "#57606a";
    ctx.fillRect(LABEL_W, axisY, g.plot, 1);
    const step = niceStep(span / g.plot);
    ctx.textBaseline = "top";
    for (let t = Math.ceil(start / step) * step; t <= end + 1e-9; t += step) {
      const tx = x(t);
      ctx.fillRect(tx, axisY, 1, 5);
      const text = clock(t, step);
      const w = ctx.measureText(text).width;
      ctx.fillText(text, Math.min(g.width - w - 2, Math.max(LABEL_W, tx - w / 2)), axisY + 6);
    }
    ctx.fillText("time", 6, axisY + 6);
    if (this.playhead >= start && this.playhead <= end) {
      const px = Math.round(x(this.playhead));
      ctx.fillStyle = "#a40e26";
      ctx.fillRect(px - 1, 0, 2, axisY);
      ctx.beginPath();
      ctx.moveTo(px - 5, 0);
      ctx.lineTo(px + 5, 0);
      ctx.lineTo(px, 6);
      ctx.fill();
    }
    this.canvas.dataset.lanes = String(this.lanes.length);
    this.canvas.dataset.labelWidth = String(LABEL_W);
    this.canvas.dataset.playhead = this.playhead >= 0 ? this.playhead.toFixed(2) : "";
  }

  // The turns in [start, end], each lane's filled with its pattern and
  // outlined in one path. Turns that touch within a pixel join into one box,
  // so a lane costs at most one box per pixel column however many turns it
  // holds.
  drawTurns(ctx, g, x, start, end) {
    const LABEL_W = g.labelW;
    const n = this.lanes.length;
    const runs = Array.from({ length: n }, () => []);  // per lane: x0, x1, x0, x1, ...
    this.index.each(start, end, (i) => {
      const s = this.segments[i];
      const lane = this.laneOf.get(s.speaker);
      const x0 = Math.max(LABEL_W, x(s.start));
      const x1 = Math.max(x0 + 1, Math.min(g.width, x(s.end)));
      const r = runs[lane];
      if (r.length && x0 <= r[r.length - 1] + 1) {
        if (x1 > r[r.length - 1]) r[r.length - 1] = x1;
      } else {
        r.push(x0, x1);
      }
    });
    ctx.strokeStyle = "#1b1f24";
    ctx.lineWidth = 1;
    for (let lane = 0; lane < n; lane++) {
      const r = runs[lane];
      if (!r.length) continue;
      const y = WAVE_H + lane * LANE_H + 4;
      ctx.beginPath();
      for (let k = 0; k < r.length; k += 2) ctx.rect(r[k], y, r[k + 1] - r[k], LANE_H - 8);
      ctx.fillStyle = this.tile(lane);
      ctx.fill();
      ctx.beginPath();
      for (let k = 0; k < r.length; k += 2) {
        if (r[k + 1] - r[k] > 3) ctx.rect(r[k] + 0.5, y + 0.5, r[k + 1] - r[k] - 1, LANE_H - 9);
      }
      ctx.stroke();
    }
  }
}

// `text` whole when it fits in `width` CSS px, else cut with an ellipsis
// where it does.
function fitted(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let lo = 0, hi = text.length;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (ctx.measureText(text.slice(0, mid) + "…").width <= width) lo = mid;
    else hi = mid - 1;
  }
  return text.slice(0, lo) + "…";
}

// The turns ordered by start, with the latest end so far: each(a, b, f)
// calls f(index) for every turn that overlaps [a, b], finding the first by
// bisection, so a view costs the turns in it and not the whole answer.
function turnIndex(segments) {
  const order = Array.from(segments.keys()).sort((i, j) => segments[i].start - segments[j].start);
  const starts = new Float64Array(order.length);
  const reach = new Float64Array(order.length);
  let far = -Infinity;
  order.forEach((i, k) => {
    starts[k] = segments[i].start;
    far = Math.max(far, segments[i].end);
    reach[k] = far;
  });
  return {
    each(a, b, f) {
      // The first turn that some turn up to it reaches past a from.
      let lo = 0, hi = order.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (reach[mid] < a) lo = mid + 1;
        else hi = mid;
      }
      for (let k = lo; k < order.length && starts[k] <= b; k++) {
        if (segments[order[k]].end >= a) f(order[k]);
      }
    },
  };
}

// The lowest and highest sample (as -1..1) under each of `n` pixel columns
// of `perPx` samples from sample `first`, as [lo0, hi0, lo1, hi1, ...].
// Close in, the samples themselves are read; further out, the pyramid's
// level whose blocks are at most half a column, so each column reads a
// handful of blocks whatever the zoom.
function columns(samples, peaks, first, perPx, n) {
  const out = new Float32Array(2 * n);
  const total = samples.length;
  let level = null;
  for (const l of peaks.levels) {
    if (l.size * 2 <= perPx) level = l;
  }
  for (let px = 0; px < n; px++) {
    const a = Math.max(0, Math.floor(first + px * perPx));
    const b = Math.min(total, Math.max(a + 1, Math.floor(first + (px + 1) * perPx)));
    let lo = 32767, hi = -32768;
    if (b <= a) {
      lo = hi = 0;
    } else if (!level) {
      for (let i = a; i < b; i++) {
        const v = samples[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    } else {
      const { min, max, size } = level;
      const kb = Math.min(min.length, Math.ceil(b / size));
      for (let k = Math.floor(a / size); k < kb; k++) {
        if (min[k] < lo) lo = min[k];
        if (max[k] > hi) hi = max[k];
      }
    }
    out[2 * px] = lo / 32768;
    out[2 * px + 1] = hi / 32768;
  }
  return out;
}

// A min/max pyramid of the samples: level 0 holds the lowest and highest
// sample of every block of 256, each next level of every two blocks of the
// one below, up to a single block. Level 0 touches every sample once, so the
// page makes it while the server diarizes, not when the answer comes; the
// levels above cost half as much as level 0's blocks together.
export function wavePeaks(samples) {
  const blocks = Math.ceil(samples.length / BLOCK);
  let min = new Int16Array(blocks), max = new Int16Array(blocks);
  for (let k = 0; k < blocks; k++) {
    let lo = 32767, hi = -32768;
    const end = Math.min(samples.length, (k + 1) * BLOCK);
    for (let i = k * BLOCK; i < end; i++) {
      const v = samples[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    min[k] = lo;
    max[k] = hi;
  }
  const levels = [{ size: BLOCK, min, max }];
  for (let size = BLOCK * 2; min.length > 1; size *= 2) {
    const n = Math.ceil(min.length / 2);
    const upMin = new Int16Array(n), upMax = new Int16Array(n);
    for (let k = 0; k < n; k++) {
      const j = Math.min(2 * k + 1, min.length - 1);
      upMin[k] = Math.min(min[2 * k], min[j]);
      upMax[k] = Math.max(max[2 * k], max[j]);
    }
    levels.push({ size, min: upMin, max: upMax });
    min = upMin;
    max = upMax;
  }
  return { levels };
}
