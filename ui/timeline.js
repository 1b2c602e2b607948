// The timeline: a waveform, one lane per speaker with its turns, and a time
// axis, drawn on one canvas. Every speaker has a colour and a fill pattern
// and its lane is labelled, so colour is never the only cue. Zoom and
// scroll change the visible window; a click or Enter plays a turn.

// Colours that stay apart for the common colour-vision deficiencies
// (Okabe and Ito), each with a pattern of its own.
const COLOURS = ["#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442", "#999999"];
const PATTERNS = ["solid", "stripes", "dots", "cross", "hlines", "vlines", "back", "checks"];
export const PATTERN_NAMES = {
  solid: "solid", stripes: "stripes", dots: "dots", cross: "cross-hatch",
  hlines: "horizontal lines", vlines: "vertical lines", back: "back stripes", checks: "checks",
};

const LABEL_W = 120;   // CSS px for the lane labels
const WAVE_H = 56;
const LANE_H = 30;
const AXIS_H = 22;
const BLOCK = 256;     // samples per peak block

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
    this.onSelect = onSelect;
    this.onPlay = onPlay;
    this.segments = [];
    this.lanes = [];
    this.labels = new Map();
    this.view = { start: 0, span: 1 };
    this.selected = -1;
    canvas.addEventListener("click", (e) => this.click(e));
    canvas.addEventListener("keydown", (e) => this.key(e));
    canvas.addEventListener("wheel", (e) => this.wheel(e), { passive: false });
    new ResizeObserver(() => this.draw()).observe(canvas);
  }

  // Takes a new answer; setLabels then draws it. result: the /v1/diarize answer; samples: Int16Array of the recording
  // (16 kHz) or null when only the server has decoded it; wave: its
  // wavePeaks, made while the server works (computed here when missing).
  setResult(result, samples, wave) {
    this.seconds = Math.max(result.seconds, 0.01);
    this.segments = result.segments;
    this.lanes = result.speakers.map((s) => s.speaker);
    for (const seg of this.segments) {
      if (!this.lanes.includes(seg.speaker)) this.lanes.push(seg.speaker);
    }
    this.laneOf = new Map(this.lanes.map((id, i) => [id, i]));
    this.styles = this.lanes.map((_, i) => styleOf(i));
    this.peaks = samples ? wave || wavePeaks(samples) : null;
    this.samples = samples;
    this.selected = -1;
    // Drawn by the setLabels that follows.
    this.view = { start: 0, span: this.seconds };
  }

  setLabels(labels) {
    this.labels = labels;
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

  geometry() {
    const rect = this.canvas.getBoundingClientRect();
    const width = Math.max(200, Math.round(rect.width || this.canvas.clientWidth || 800));
    const height = WAVE_H + LANE_H * Math.max(1, this.lanes.length) + AXIS_H;
    return { width, height, plot: width - LABEL_W };
  }

  timeAt(x, g) {
    return this.view.start + ((x - LABEL_W) / g.plot) * this.view.span;
  }

  click(e) {
    const g = this.geometry();
    const rect = this.canvas.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const y = e.clientY - rect.top;
    if (x < LABEL_W) return;
    const t = this.timeAt(x, g);
    const lane = Math.floor((y - WAVE_H) / LANE_H);
    let hit = -1;
    for (let i = 0; i < this.segments.length; i++) {
      const s = this.segments[i];
      if (s.start <= t && t <= s.end && (lane < 0 || lane >= this.lanes.length || this.laneOf.get(s.speaker) === lane)) {
        hit = i;
        break;
      }
    }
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
    const g = this.geometry();
    const rect = this.canvas.getBoundingClientRect();
    e.preventDefault();
    if (e.ctrlKey || e.metaKey) {
      this.zoom(e.deltaY < 0 ? 1.25 : 0.8, this.timeAt(e.clientX - rect.left, g));
    } else {
      const d = (e.deltaX || e.deltaY) / g.plot * this.view.span;
      this.view.start = this.clampStart(this.view.start + d, this.view.span);
      this.draw();
    }
  }

  draw() {
    if (!this.lanes || this.canvas.offsetParent === null && !this.segments.length) return;
    const g = this.geometry();
    const dpr = window.devicePixelRatio || 1;
    if (this.canvas.width !== Math.round(g.width * dpr) || this.canvas.height !== Math.round(g.height * dpr)) {
      this.canvas.width = Math.round(g.width * dpr);
      this.canvas.height = Math.round(g.height * dpr);
      this.canvas.style.height = g.height + "px";
    }
    const ctx = this.canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, g.width, g.height);
    ctx.font = "12px system-ui, sans-serif";
    ctx.textBaseline = "middle";
    const { start, span } = this.view;
    const x = (t) => LABEL_W + ((t - start) / span) * g.plot;

    // Waveform.
    ctx.fillStyle = "#f6f8fa";
    ctx.fillRect(LABEL_W, 0, g.plot, WAVE_H);
    ctx.fillStyle = "#57606a";
    ctx.fillText("waveform", 6, WAVE_H / 2);
    if (this.peaks) {
      ctx.fillStyle = "#3d4754";
      const mid = WAVE_H / 2;
      const perPx = (span * 16000) / g.plot;
      for (let px = 0; px < g.plot; px++) {
        const a = Math.floor((start * 16000) + px * perPx);
        const b = Math.max(a + 1, Math.floor((start * 16000) + (px + 1) * perPx));
        const [lo, hi] = this.range(a, b);
        if (hi <= lo) continue;
        ctx.fillRect(LABEL_W + px, mid - hi * mid, 1, Math.max(1, (hi - lo) * mid));
      }
    } else {
      ctx.fillText("(decoded by the server: no waveform)", LABEL_W + 8, WAVE_H / 2);
    }

    // Lanes.
    const tiles = this.styles.map((style) => {
      const tile = document.createElement("canvas");
      tile.width = tile.height = 8;
      paintTile(tile.getContext("2d"), style, 0, 0, 8);
      return ctx.createPattern(tile, "repeat");
    });
    for (let i = 0; i < this.lanes.length; i++) {
      const y = WAVE_H + i * LANE_H;
      ctx.fillStyle = i % 2 ? "#ffffff" : "#fbfbfc";
      ctx.fillRect(0, y, g.width, LANE_H);
      ctx.fillStyle = this.styles[i].colour;
      ctx.fillRect(4, y + 8, 14, 14);
      ctx.fillStyle = tiles[i];
      ctx.fillRect(4, y + 8, 14, 14);
      ctx.fillStyle = "#1b1f24";
      const label = this.labels.get(this.lanes[i]) || this.lanes[i];
      ctx.fillText(label.length > 14 ? label.slice(0, 13) + "…" : label, 24, y + LANE_H / 2);
    }
    const end = start + span;
    for (let i = 0; i < this.segments.length; i++) {
      const s = this.segments[i];
      if (s.end < start || s.start > end) continue;
      const lane = this.laneOf.get(s.speaker);
      const x0 = Math.max(LABEL_W, x(s.start));
      const x1 = Math.min(g.width, x(s.end));
      const y = WAVE_H + lane * LANE_H + 4;
      ctx.fillStyle = tiles[lane];
      ctx.fillRect(x0, y, Math.max(1, x1 - x0), LANE_H - 8);
      if (x1 - x0 > 3) {
        ctx.strokeStyle = "#1b1f24";
        ctx.lineWidth = 1;
        ctx.strokeRect(x0 + 0.5, y + 0.5, Math.max(1, x1 - x0 - 1), LANE_H - 9);
      }
    }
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
    this.canvas.dataset.lanes = String(this.lanes.length);
  }

  // Lowest and highest sample in [a, b), as -1..1.
  range(a, b) {
    const p = this.peaks;
    const n = this.samples.length;
    a = Math.max(0, a);
    b = Math.min(n, b);
    if (b <= a) return [0, 0];
    let lo = 32767, hi = -32768;
    if (b - a < BLOCK * 2) {
      for (let i = a; i < b; i++) {
        const v = this.samples[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    } else {
      const ba = Math.floor(a / BLOCK), bb = Math.ceil(b / BLOCK);
      for (let k = ba; k < bb && k < p.min.length; k++) {
        if (p.min[k] < lo) lo = p.min[k];
        if (p.max[k] > hi) hi = p.max[k];
      }
    }
    return [lo / 32768, hi / 32768];
  }
}

// The lowest and highest sample of every block of 256: what the waveform is
// drawn from at every zoom but the closest. It touches every sample once, so
// the page makes it while the server diarizes, not when the answer comes.
export function wavePeaks(samples) {
  const blocks = Math.ceil(samples.length / BLOCK);
  const min = new Int16Array(blocks), max = new Int16Array(blocks);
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
  return { min, max };
}
