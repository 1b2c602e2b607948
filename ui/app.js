// The page: open or record a recording, diarize it through POST
// /v1/diarize, show who spoke when, name voices (the server's store when it
// keeps one, this browser's otherwise), and compare two clips. Only the
// public API is used, as any client would.
//
// A file goes to the server as it is, with convert=1, whenever the server
// converts recordings (GET /api/capabilities says so); the browser decodes
// it only to draw the waveform and to play it, and a format the browser
// cannot read is played from the server's own conversion (POST
// /v1/convert). A server that does not convert gets the samples the
// browser decoded.
import * as api from "./api.js";
import { decodeFile, Recorder, wavBlob } from "./audio.js";
import { Timeline, styleOf, paintTile, clock, wavePeaks, PATTERN_NAMES, STYLE_COUNT } from "./timeline.js";
import { LocalVoices, ServerVoices } from "./voices.js";

const $ = (id) => document.getElementById(id);

const state = {
  caps: null,        // the /api/capabilities answer
  store: null,       // LocalVoices or ServerVoices
  result: null,      // the /v1/diarize answer
  answerText: "",    // its exact bytes, for the JSON download
  samples: null,     // Int16Array at 16 kHz, or null while only the server has decoded it
  fileName: "recording",
  playUrl: "",
  matches: new Map(),  // speaker -> [{name, cosine}] best first
  names: new Map(),    // speaker -> name typed by the user
  voices: [],
  rows: [],          // the speakers' cards: {speaker, label, voice, input}
  turnButtons: [],   // the turns list's buttons, by segment index
  turnLabels: new Map(),  // speaker -> the label its turns show
  job: null,         // AbortController of the running job
  recorder: null,
};

const DEFAULT_THRESHOLD = 0.7;

function plural(n, one, many) {
  return n === 0 ? `no ${many}` : n === 1 ? `1 ${one}` : `${n} ${many}`;
}

function seconds(t) {
  return t < 10 ? `${t.toFixed(1)} s` : clock(t, 1);
}

// ---------------------------------------------------------------- messages

// Shows what went wrong and what to do; `retry` ({label, run}) adds a
// button that does the failed work again.
function showError(err, retry) {
  const box = $("error");
  box.replaceChildren();
  const p = document.createElement("p");
  p.textContent = err.message;
  box.append(p);
  if (err.advice) {
    const a = document.createElement("p");
    a.className = "advice";
    a.textContent = err.advice;
    box.append(a);
  }
  if (retry) {
    const b = document.createElement("button");
    b.type = "button";
    b.id = "retry";
    b.textContent = retry.label || "Try again";
    b.addEventListener("click", () => { clearError(); retry.run(); });
    box.append(b);
  }
  box.hidden = false;
  if (err.code === "unauthorized") {
    $("key-section").hidden = false;
    $("key-status").textContent = api.getKey()
      ? "The server refused the key of this tab. Enter the right one here."
      : "This server needs a key. Enter it here.";
  }
}

function clearError() {
  $("error").hidden = true;
  $("error").replaceChildren();
}

function notice(text) {
  $("notice").textContent = text;
}

function progress(text, fraction) {
  $("progress-row").hidden = false;
  $("progress-text").textContent = text;
  const bar = $("progress");
  if (fraction === undefined) bar.removeAttribute("value");
  else bar.value = fraction;
}

function progressDone() {
  $("progress-row").hidden = true;
  $("progress-text").textContent = "";
}

// ---------------------------------------------------------------- the server and the key

async function loadCapabilities() {
  try {
    state.caps = await api.capabilities();
  } catch (err) {
    $("model").textContent = "The server did not answer.";
    showError(err, { label: "Try again", run: () => location.reload() });
    return;
  }
  const { model, dim, version, auth, convert } = state.caps;
  api.setMaxBodyBytes(state.caps.max_body_bytes);
  $("model").textContent = `Model ${model} (${dim} dimensions), tindrel ${version}, `
    + `${auth ? "hosted: a key is needed" : "local: no key needed"}; `
    + `${convert ? "recordings of any common format are converted by the server" : "recordings are decoded in this browser"}.`;
  $("key-section").hidden = !auth;
  $("key-status").textContent = api.getKey() ? "A key is set for this tab." : "No key set yet.";
  state.store = state.caps.voices ? new ServerVoices() : new LocalVoices(model, dim);
  $("voices-where").textContent = state.store.shared
    ? "Voices are kept by the server, for everyone who uses it with the same key; a new recording's speakers are named from them."
    : "Voices are kept in this browser only, with the model they were made with; a new recording's speakers are ranked against the voices of the same model.";
  setThreshold(state.caps.threshold);
  if (!auth || api.getKey()) await refreshVoices();
}

function thresholdItem() {
  return `tindrel.threshold.${state.caps ? state.caps.model : ""}`;
}

// The threshold: the one set on this page for this model, else the
// server's calibration for its model, else DEFAULT_THRESHOLD.
function setThreshold(calibrated) {
  const saved = localStorage.getItem(thresholdItem());
  const value = saved !== null ? saved : Number.isFinite(calibrated) ? String(calibrated) : String(DEFAULT_THRESHOLD);
  $("threshold").value = value;
  state.calibrated = Number.isFinite(calibrated) ? calibrated : undefined;
}

$("key-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const key = $("key-input").value.trim();
  const status = $("key-status");
  if (!key) {
    status.textContent = "Type the key first.";
    return;
  }
  status.textContent = "Checking the key with the server…";
  let ok;
  try {
    ok = await api.checkKey(key);
  } catch (err) {
    status.textContent = `The key could not be checked. ${err.message} ${err.advice || ""}`.trim();
    return;
  }
  if (!ok) {
    status.textContent = "The server refused this key. Check it and enter it again.";
    $("key-input").select();
    return;
  }
  api.setKey(key);
  $("key-input").value = "";
  status.textContent = $("retry")
    ? "The server accepted this key; it is kept for this tab. Press Try again to go on."
    : "The server accepted this key; it is kept for this tab.";
  await refreshVoices();
});
$("key-forget").addEventListener("click", () => {
  api.setKey("");
  $("key-status").textContent = "The key is forgotten.";
});

// ---------------------------------------------------------------- opening and recording

// Runs `task` as the page's one job (a new one cancels the last). A
// failure is shown with a Try again button that runs `again`.
async function run(again, task) {
  if (state.job) state.job.abort();
  const job = new AbortController();
  state.job = job;
  clearError();
  notice("");
  try {
    await task(job.signal);
  } catch (err) {
    if (err instanceof api.Cancelled) {
      if (state.job === job) {
        progressDone();
        notice("Cancelled.");
      }
    } else {
      progressDone();
      const e = err instanceof api.ApiError ? err : new api.ApiError(0, "", `Something went wrong in this page: ${err.message || err}.`, "Reload the page and try again.");
      showError(e, again && e.retryable ? { label: "Try again", run: again } : null);
    }
  } finally {
    if (state.job === job) state.job = null;
  }
}

function checkCancelled(signal) {
  if (signal.aborted) throw new api.Cancelled();
}

function speakersWanted() {
  const n = parseInt($("speakers").value, 10);
  return n >= 1 && n <= 32 ? n : 0;
}

// Sends audio (Int16Array, or a File for the server to convert) to
// /v1/diarize with progress.
async function diarize(audio, signal) {
  let timer = 0;
  const started = performance.now();
  const waiting = () => {
    clearInterval(timer);
    timer = setInterval(() => progress(`Finding who spoke when… ${((performance.now() - started) / 1000).toFixed(0)} s`), 500);
    progress("Finding who spoke when…");
  };
  try {
    return await api.diarize(audio, speakersWanted(), {
      signal,
      onUpload: (loaded, total) => progress(`Sending ${Math.round((100 * loaded) / total)} %`, loaded / total),
      onSent: waiting,
      onBusy: (s, n) => { clearInterval(timer); progress(`The server is busy; trying again in ${s} s (attempt ${n + 1})…`); },
    });
  } finally {
    clearInterval(timer);
  }
}

async function openRecording(file) {
  await run(() => openRecording(file), async (signal) => {
    progress(`Opening ${file.name}…`);
    const convert = state.caps && state.caps.convert;
    // The browser's decoding, for the waveform and playback, runs while
    // the file is sent.
    const decoding = decodeFile(file).catch(() => null);
    // What the answer's drawing needs is made while the server works.
    let samples, answer, wave = null, playable = null;
    if (convert) {
      const sent = diarize(file, signal);
      sent.catch(() => {});
      samples = await decoding;
      if (samples) {
        wave = wavePeaks(samples);
        playable = wavBlob(samples);
      }
      answer = await sent;
    } else {
      samples = await decoding;
      checkCancelled(signal);
      if (!samples) {
        throw new api.ApiError(0, "", `This browser cannot read ${file.name}, and this server does not convert recordings.`,
          "Convert it to a WAV file first, then open that.");
      }
      const sent = diarize(samples, signal);
      wave = wavePeaks(samples);
      playable = wavBlob(samples);
      answer = await sent;
    }
    checkCancelled(signal);
    await showResult(answer, samples, file.name, wave, playable);
    if (!samples) await serverPlayback(file, signal);
  });
}

// Plays and draws a recording this browser cannot decode from the server's
// conversion of it (16 kHz mono WAV).
async function serverPlayback(file, signal) {
  timeline.setSamples(null, "(the waveform comes from the server…)");
  progress("Fetching the recording as the server decoded it, to play it…");
  const wav = await api.convert(file, { signal });
  checkCancelled(signal);
  const samples = await decodeFile(wav);
  progressDone();
  if (!samples) {
    timeline.setSamples(null, "(no waveform)");
    return;
  }
  state.samples = samples;
  timeline.setSamples(samples);
  setPlayback(wav);
}

function setPlayback(blob) {
  if (state.playUrl) URL.revokeObjectURL(state.playUrl);
  state.playUrl = "";
  const p = $("player");
  if (!blob) {
    p.removeAttribute("src");
    p.load();
    return;
  }
  state.playUrl = URL.createObjectURL(blob);
  p.src = state.playUrl;
}

$("file-input").addEventListener("change", (e) => {
  const f = e.target.files[0];
  e.target.value = "";
  if (f) openRecording(f);
});
const drop = $("drop");
drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => {
  e.preventDefault();
  drop.classList.remove("over");
  const f = e.dataTransfer.files[0];
  if (f) openRecording(f);
});
$("cancel").addEventListener("click", () => { if (state.job) state.job.abort(); });

$("rec-start").addEventListener("click", async () => {
  clearError();
  const rec = new Recorder(
    (db) => { $("rec-level").value = db; $("rec-level").textContent = `${db.toFixed(0)} dB`; },
    (t) => { $("rec-time").textContent = clock(t, 0.1); });
  try {
    await rec.start();
  } catch (err) {
    showError(new api.ApiError(0, "", `The microphone could not be opened (${err.message}).`,
      "Allow this page to use the microphone, or open a file instead."));
    return;
  }
  state.recorder = rec;
  $("rec-start").disabled = true;
  $("rec-stop").disabled = false;
  $("rec-stop").focus();
});

$("rec-stop").addEventListener("click", async () => {
  const rec = state.recorder;
  if (!rec) return;
  state.recorder = null;
  $("rec-stop").disabled = true;
  $("rec-start").disabled = false;
  $("rec-level").value = -60;
  const samples = await rec.stop();
  const send = () => run(send, async (signal) => {
    const sent = diarize(samples, signal);
    const wave = wavePeaks(samples);
    const playable = wavBlob(samples);
    const answer = await sent;
    await showResult(answer, samples, "microphone", wave, playable);
  });
  await send();
});

// ---------------------------------------------------------------- the result

function turnText(seg) {
  const label = labelOf(seg.speaker);
  const who = label === seg.speaker ? seg.speaker : `${label} (${seg.speaker})`;
  return `${who}, ${clock(seg.start, 0.1)} to ${clock(seg.end, 0.1)}, ${seconds(seg.end - seg.start)}`;
}

const timeline = new Timeline($("timeline"), {
  onSelect: (seg, i) => {
    $("selection").textContent = turnText(seg);
    markTurn(i);
  },
  onPlay: (seg) => play(seg.start, seg.end),
});

let stopAt = Infinity;
let following = 0;
const player = $("player");
player.addEventListener("timeupdate", () => {
  if (player.currentTime >= stopAt) { player.pause(); stopAt = Infinity; }
});
// The playhead follows playback, a frame at a time.
function follow() {
  timeline.setPlayhead(player.currentTime);
  following = player.paused ? 0 : requestAnimationFrame(follow);
}
player.addEventListener("play", () => { if (!following) following = requestAnimationFrame(follow); });
player.addEventListener("pause", () => timeline.setPlayhead(player.currentTime));
player.addEventListener("seeked", () => timeline.setPlayhead(player.currentTime));
player.addEventListener("ended", () => timeline.setPlayhead(-1));

function play(start, end) {
  if (!player.getAttribute("src")) {
    notice("The recording is not ready to play yet.");
    return;
  }
  stopAt = end;
  player.currentTime = start;
  player.play().catch((err) => showError(new api.ApiError(0, "", `This recording cannot be played here (${err.message}).`, "")));
}

function threshold() {
  const t = parseFloat($("threshold").value);
  return Number.isFinite(t) ? t : DEFAULT_THRESHOLD;
}

// The best remembered voice at or above the threshold, or null.
function matchOf(speaker) {
  const ranked = state.matches.get(speaker);
  if (!ranked || !ranked.length) return null;
  return ranked[0].cosine >= threshold() ? ranked[0] : null;
}

function labelOf(speaker) {
  const typed = state.names.get(speaker);
  if (typed) return typed;
  const m = matchOf(speaker);
  return m ? m.name : speaker;
}

function voiceText(speaker) {
  const ranked = state.matches.get(speaker);
  if (!ranked) return "…";
  if (!ranked.length) return "unknown (no remembered voices)";
  const best = ranked[0];
  const m = matchOf(speaker);
  return m ? `${m.name} (cosine ${m.cosine.toFixed(3)})` : `unknown (best ${best.name}, cosine ${best.cosine.toFixed(3)})`;
}

// Shows an answer, and `playable` (a Blob, or null when it comes later) in
// the player. "tindrel-draw" on the performance timeline spans from the
// answer's arrival to the end of the frame that shows it (summary, turns,
// timeline, layout and paint).
async function showResult(answerText, samples, fileName, wave, playable) {
  performance.mark("tindrel-draw-start");
  setPlayback(playable);
  progressDone();
  const result = JSON.parse(answerText);
  state.result = result;
  state.answerText = answerText;
  state.samples = samples;
  state.fileName = fileName.replace(/\.[^.]*$/, "") || "recording";
  state.matches = new Map();
  state.names = new Map();
  $("result").hidden = false;
  const speech = result.segments.reduce((a, s) => a + (s.end - s.start), 0);
  const empty = result.segments.length === 0;
  $("result-info").textContent = `${state.fileName}: ${clock(result.seconds, 0.1)} long, `
    + `${plural(result.speakers.length, "speaker", "speakers")}, ${clock(speech, 0.1)} of speech.`;
  $("no-speech").hidden = !empty;
  $("result-body").hidden = empty;
  $("no-speech").textContent = empty
    ? "No speech was found in this recording, so there is no one to show. It may be silent, music or noise, or too quiet; "
      + "try a recording where people can be heard talking."
    : "";
  $("selection").textContent = "";
  timeline.setResult(result, samples, wave);
  renderSummary();
  renderTurns();
  // The frame's style, layout and paint follow its animation callbacks in
  // the same task; a task queued from there runs once they are done.
  timeline.draw(() => setTimeout(() => performance.measure("tindrel-draw", "tindrel-draw-start")));
  updateScroll();
  await rankSpeakers();
}

function turnsOf(result) {
  const stats = new Map(result.speakers.map((s) => [s.speaker, { talk: 0, turns: 0 }]));
  let last = null;
  for (const seg of result.segments) {
    const st = stats.get(seg.speaker) || { talk: 0, turns: 0 };
    st.talk += seg.end - seg.start;
    if (seg.speaker !== last) st.turns++;
    stats.set(seg.speaker, st);
    last = seg.speaker;
  }
  return stats;
}

function speakerText(speaker) {
  const label = labelOf(speaker);
  return label === speaker ? speaker : `${speaker} · ${label}`;
}

function nameOf(speaker) {
  return state.names.get(speaker) || (matchOf(speaker) || {}).name || "";
}

// One card per speaker: who, the voice it matches, talk time, share and
// turns, a name, and its actions. refreshSummary keeps it up to date.
function renderSummary() {
  const result = state.result;
  const stats = turnsOf(result);
  const total = [...stats.values()].reduce((a, s) => a + s.talk, 0) || 1;
  const list = $("summary");
  list.replaceChildren();
  state.rows = [];
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  result.speakers.forEach((sp, i) => {
    const st = stats.get(sp.speaker);
    const li = el("li", "speaker");
    li.dataset.speaker = sp.speaker;
    const head = el("div", "head");
    const label = el("span", "speaker-label", speakerText(sp.speaker));
    head.append(swatch(i), label);
    const voiceLine = el("p", "", "Voice: ");
    const voice = el("span", "voice", voiceText(sp.speaker));
    voiceLine.append(voice);
    const statsLine = el("p", "stats");
    statsLine.append(el("span", "talk", clock(st.talk, 0.1)), " talk, ",
      el("span", "share", `${((100 * st.talk) / total).toFixed(1)} %`), " of the speech, ",
      el("span", "turns", String(st.turns)), st.turns === 1 ? " turn" : " turns");
    const actions = el("div", "row");
    const inputId = `name-${i}`;
    const nameLabel = el("label", "", "Name");
    nameLabel.htmlFor = inputId;
    const input = el("input");
    input.type = "text";
    input.id = inputId;
    input.value = nameOf(sp.speaker);
    input.addEventListener("change", () => {
      const v = input.value.trim();
      if (v) state.names.set(sp.speaker, v);
      else state.names.delete(sp.speaker);
      refreshSummary();
    });
    const playBtn = el("button", "", "Play first turn");
    playBtn.type = "button";
    playBtn.setAttribute("aria-label", `Play first turn of ${sp.speaker}`);
    playBtn.addEventListener("click", () => {
      const idx = result.segments.findIndex((s) => s.speaker === sp.speaker);
      if (idx >= 0) { timeline.select(idx); play(result.segments[idx].start, result.segments[idx].end); }
    });
    const remember = el("button", "", "Remember");
    remember.type = "button";
    remember.setAttribute("aria-label", `Remember the voice of ${sp.speaker} under its name`);
    remember.addEventListener("click", () => rememberVoice(sp, input));
    actions.append(nameLabel, input, playBtn, remember);
    li.append(head, voiceLine, statsLine, actions);
    list.append(li);
    state.rows.push({ speaker: sp.speaker, label, voice, input });
  });
  timeline.setLabels(labelMap());
}

async function rememberVoice(sp, input) {
  const name = input.value.trim();
  if (!name) {
    input.focus();
    showError(new api.ApiError(0, "", `Type a name for ${sp.speaker} first.`, ""));
    return;
  }
  clearError();
  state.names.set(sp.speaker, name);
  try {
    await state.store.remember(name, sp.embedding);
  } catch (err) {
    showError(err, { label: "Try again", run: () => rememberVoice(sp, input) });
    return;
  }
  await refreshVoices();
}

// The turns beside the timeline, in order: time, speaker and length, each
// a button that plays the turn. One of them is in the tab order (the
// selected one, else the first); the arrow keys move between them. Made as
// one piece of markup: a long answer has thousands of turns, and the
// parser makes them far faster than one element at a time.
function renderTurns() {
  const list = $("turns");
  const lanes = new Map(state.result.speakers.map((s, i) => [s.speaker, i]));
  state.turnLabels = new Map();
  const html = state.result.segments.map((seg, i) => {
    if (!lanes.has(seg.speaker)) lanes.set(seg.speaker, lanes.size);
    if (!state.turnLabels.has(seg.speaker)) state.turnLabels.set(seg.speaker, labelOf(seg.speaker));
    return `<li><button type="button" tabindex="${i === 0 ? 0 : -1}" data-index="${i}" class="lane-${lanes.get(seg.speaker) % STYLE_COUNT}">`
      + `<span>${clock(seg.start, 0.1)}</span><span class="who">${escapeHtml(state.turnLabels.get(seg.speaker))}</span>`
      + `<span class="len">${seconds(seg.end - seg.start)}</span></button></li>`;
  });
  list.innerHTML = html.join("");
  state.turnButtons = Array.from(list.getElementsByTagName("button"));
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Writes each speaker's label into its turns, for the speakers whose label
// changed since.
function relabelTurns() {
  if (!state.result) return;
  const changed = new Map();
  for (const seg of state.result.segments) {
    if (changed.has(seg.speaker)) continue;
    const text = labelOf(seg.speaker);
    if (state.turnLabels.get(seg.speaker) !== text) {
      state.turnLabels.set(seg.speaker, text);
      changed.set(seg.speaker, text);
    } else {
      changed.set(seg.speaker, null);
    }
  }
  state.result.segments.forEach((seg, i) => {
    const text = changed.get(seg.speaker);
    if (text !== null) state.turnButtons[i].children[1].textContent = text;
  });
}

function markTurn(i) {
  for (const b of $("turns").querySelectorAll('[aria-current="true"]')) b.removeAttribute("aria-current");
  const b = state.turnButtons[i];
  if (!b) return;
  for (const other of $("turns").querySelectorAll('[tabindex="0"]')) other.tabIndex = -1;
  b.tabIndex = 0;
  b.setAttribute("aria-current", "true");
  // Into view inside the list, never by scrolling the page.
  const list = $("turns");
  const top = b.offsetTop - list.offsetTop;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + b.offsetHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + b.offsetHeight - list.clientHeight;
}

$("turns").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-index]");
  if (!b) return;
  const i = Number(b.dataset.index);
  const seg = state.result.segments[i];
  timeline.select(i);
  play(seg.start, seg.end);
});
$("turns").addEventListener("keydown", (e) => {
  const b = e.target.closest("button[data-index]");
  if (!b) return;
  const n = state.turnButtons.length;
  const i = Number(b.dataset.index);
  const to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: n - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  const j = Math.max(0, Math.min(n - 1, to));
  timeline.select(j);
  state.turnButtons[j].focus();
});

// Brings the cards' names and voices up to date in place, after a ranking
// or a new threshold: nothing is made again, and a name being typed keeps
// its focus and its text.
function refreshSummary() {
  const set = (el, text) => { if (el.textContent !== text) el.textContent = text; };
  for (const row of state.rows) {
    set(row.label, speakerText(row.speaker));
    set(row.voice, voiceText(row.speaker));
    if (document.activeElement !== row.input) row.input.value = nameOf(row.speaker);
  }
  relabelTurns();
  timeline.setLabels(labelMap());
  const i = timeline.selected;
  if (i >= 0) $("selection").textContent = turnText(state.result.segments[i]);
}

// The swatch of style `i`: one canvas per style for the page's life, moved
// into each new list rather than painted again (a canvas context is costly
// to make).
const swatches = [];
function swatch(i) {
  if (!swatches[i]) {
    const style = styleOf(i);
    const sw = document.createElement("canvas");
    sw.className = "swatch";
    sw.width = 28;
    sw.height = 16;
    const c = sw.getContext("2d");
    for (let x = 0; x < 28; x += 8) for (let y = 0; y < 16; y += 8) paintTile(c, style, x, y, 8);
    sw.setAttribute("role", "img");
    sw.setAttribute("aria-label", `pattern: ${PATTERN_NAMES[style.pattern]}`);
    swatches[i] = sw;
  }
  return swatches[i];
}

function labelMap() {
  return new Map(state.result.speakers.map((s) => [s.speaker, labelOf(s.speaker)]));
}

// Ranks each speaker's vector against the remembered voices.
async function rankSpeakers() {
  if (!state.result || !state.store) return;
  const result = state.result;
  try {
    for (const sp of result.speakers) {
      const ranked = await state.store.rank(sp.embedding);
      if (state.result !== result) return;
      state.matches.set(sp.speaker, ranked);
    }
  } catch (err) {
    for (const sp of result.speakers) if (!state.matches.has(sp.speaker)) state.matches.set(sp.speaker, []);
    showError(err, { label: "Try again", run: rankSpeakers });
  }
  refreshSummary();
}

$("threshold").addEventListener("change", () => {
  localStorage.setItem(thresholdItem(), String(threshold()));
  if (state.result) refreshSummary();
});

// ---------------------------------------------------------------- zoom and scroll

function updateScroll() {
  $("scroll").value = String(Math.round(timeline.scrollFraction() * 1000));
}
$("zoom-in").addEventListener("click", () => { timeline.zoom(2); updateScroll(); });
$("zoom-out").addEventListener("click", () => { timeline.zoom(0.5); updateScroll(); });
$("zoom-fit").addEventListener("click", () => { timeline.fit(); updateScroll(); });
$("scroll").addEventListener("input", (e) => timeline.scrollTo(e.target.value / 1000));
$("timeline").addEventListener("keyup", updateScroll);
$("timeline").addEventListener("wheel", updateScroll);

// ---------------------------------------------------------------- downloads

function download(text, type, name) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The RTTM lines exactly as /v1/diarize?format=rttm writes them.
function rttm(result) {
  return result.segments.map((s) =>
    `SPEAKER audio 1 ${s.start} ${Math.round((s.end - s.start) * 100) / 100} <NA> <NA> ${s.speaker} <NA> <NA>\n`).join("");
}

$("download-rttm").addEventListener("click", () => download(rttm(state.result), "text/plain", `${state.fileName}.rttm`));
$("download-json").addEventListener("click", () => download(state.answerText, "application/json", `${state.fileName}.json`));

// ---------------------------------------------------------------- remembered voices

async function refreshVoices() {
  if (!state.store) return;
  try {
    state.voices = await state.store.all();
    // The store says which threshold it judges voices by.
    if (state.store.shared && state.calibrated === undefined && Number.isFinite(state.store.threshold)) {
      setThreshold(state.store.threshold);
    }
  } catch (err) {
    state.voices = [];
    showError(err, { label: "Try again", run: refreshVoices });
  }
  const list = $("voices");
  list.replaceChildren();
  if (!state.voices.length) {
    const li = document.createElement("li");
    li.textContent = "None yet: name a speaker and press Remember.";
    list.append(li);
  }
  for (const v of state.voices) {
    const li = document.createElement("li");
    li.textContent = `${v.name} (${v.note}) `;
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = "Forget";
    b.setAttribute("aria-label", `Forget the voice ${v.name}`);
    b.addEventListener("click", async () => {
      try {
        await state.store.forget(v);
      } catch (err) {
        showError(err);
      }
      await refreshVoices();
    });
    li.append(b);
    list.append(li);
  }
  await rankSpeakers();
}

// ---------------------------------------------------------------- compare

// A clip's vector: sent as it is when the server converts, else as the
// samples this browser decodes.
async function clipVector(file, signal) {
  if (state.caps && state.caps.convert) return (await api.embed(file, { signal })).embedding;
  const samples = await decodeFile(file);
  checkCancelled(signal);
  if (!samples) {
    throw new api.ApiError(0, "", `This browser cannot read ${file.name}, and this server does not convert recordings.`,
      "Convert it to a WAV file first, then choose that.");
  }
  return (await api.embed(samples, { signal })).embedding;
}

function compare() {
  const a = $("clip-a").files[0], b = $("clip-b").files[0];
  if (!a || !b) {
    showError(new api.ApiError(0, "", "Choose two clips to compare.", ""));
    return;
  }
  $("compare-result").textContent = "Comparing…";
  run(compare, async (signal) => {
    progress("Finding the voice in each clip…");
    const [va, vb] = [await clipVector(a, signal), await clipVector(b, signal)];
    const c = await api.cosine(va, vb);
    progressDone();
    const t = threshold();
    $("compare-result").textContent = `Cosine ${c.toFixed(3)}: ${c >= t ? "the same voice" : "different voices"} at the threshold ${t}.`;
  }).then(() => {
    if ($("compare-result").textContent === "Comparing…") $("compare-result").textContent = "";
  });
}
$("compare").addEventListener("click", compare);
for (const id of ["drop-a", "drop-b"]) {
  const zone = $(id);
  const input = zone.querySelector("input");
  zone.addEventListener("dragover", (e) => { e.preventDefault(); zone.classList.add("over"); });
  zone.addEventListener("dragleave", () => zone.classList.remove("over"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("over");
    if (e.dataTransfer.files.length) input.files = e.dataTransfer.files;
  });
}

loadCapabilities();
// What the first answer's drawing needs whatever the answer, made once the
// page is idle: the timeline's patterns, the cards' swatches, and one
// layout of the hidden result, in which Chromium builds the player's
// controls and their style (most of the cost of showing the result for the
// first time). Shown and hidden again in one task, it is never painted.
requestIdleCallback(() => {
  timeline.prepare();
  for (let i = 0; i < STYLE_COUNT; i++) swatch(i);
  const result = $("result");
  if (result.hidden) {
    result.hidden = false;
    void result.offsetHeight;
    result.hidden = true;
  }
});
