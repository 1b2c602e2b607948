// The page: open or record a recording, diarize it through POST
// /v1/diarize, show who spoke when, name voices through POST /v1/score, and
// compare two clips. Only the public API is used, as any client would.
import * as api from "./api.js";
import { decodeFile, Recorder, wavBlob } from "./audio.js";
import { Timeline, styleOf, paintTile, clock, wavePeaks, PATTERN_NAMES, STYLE_COUNT } from "./timeline.js";
import * as voices from "./voices.js";

const $ = (id) => document.getElementById(id);

const state = {
  info: null,        // the /api/health answer
  result: null,      // the /v1/diarize answer
  answerText: "",    // its exact bytes, for the JSON download
  samples: null,     // Int16Array at 16 kHz, or null when the server decoded it
  fileName: "recording",
  playUrl: "",
  matches: new Map(),  // speaker -> [{name, cosine}] best first
  names: new Map(),    // speaker -> name typed by the user
  voices: [],
  rows: [],          // the summary's rows: {speaker, label, voice, input}
  job: null,         // AbortController of the running job
  recorder: null,
};

// ---------------------------------------------------------------- messages

function showError(err, retry) {
  const box = $("error");
  box.replaceChildren();
  const p = document.createElement("p");
  p.textContent = err.message + (err.advice ? " " + err.advice : "");
  box.append(p);
  if (retry) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = retry.label;
    b.addEventListener("click", retry.run);
    box.append(b);
  }
  box.hidden = false;
  if (err.status === 401) {
    $("key-section").hidden = false;
    $("key-status").textContent = getKeyStatus(true);
  }
}

function clearError() {
  $("error").hidden = true;
  $("error").replaceChildren();
}

function getKeyStatus(refused) {
  if (refused) return api.getKey() ? "The server refused this key. Enter another one." : "The server needs a key.";
  return api.getKey() ? "A key is set for this tab." : "No key set.";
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
}

// ---------------------------------------------------------------- health and key

async function loadHealth() {
  try {
    state.info = await api.health();
  } catch (err) {
    $("model").textContent = "The server did not answer its health check.";
    showError(err);
    return;
  }
  const { model, dim, version, auth } = state.info;
  $("model").textContent = `Model ${model} (${dim} dimensions), tindrel ${version}, ${auth ? "hosted: a key is needed" : "local: no key needed"}.`;
  $("key-section").hidden = !auth;
  $("key-status").textContent = getKeyStatus(false);
  const saved = localStorage.getItem(thresholdItem());
  if (saved !== null) $("threshold").value = saved;
  await refreshVoices();
}

function thresholdItem() {
  return `tindrel.threshold.${state.info ? state.info.model : ""}`;
}

$("key-form").addEventListener("submit", (e) => {
  e.preventDefault();
  api.setKey($("key-input").value.trim());
  $("key-input").value = "";
  $("key-status").textContent = getKeyStatus(false);
  clearError();
});
$("key-forget").addEventListener("click", () => {
  api.setKey("");
  $("key-status").textContent = getKeyStatus(false);
});

// ---------------------------------------------------------------- opening and recording

async function run(task) {
  if (state.job) state.job.abort();
  const job = new AbortController();
  state.job = job;
  clearError();
  try {
    await task(job.signal);
  } catch (err) {
    if (err instanceof api.Cancelled) {
      progress("Cancelled.", 0);
      setTimeout(progressDone, 1500);
    } else {
      progressDone();
      showError(err.status !== undefined ? err : new api.ApiError(0, "", String(err.message || err), ""));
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
    timer = setInterval(() => progress(`Diarizing… ${((performance.now() - started) / 1000).toFixed(0)} s`), 500);
    progress("Diarizing…");
  };
  try {
    const text = await api.diarize(audio, speakersWanted(), {
      signal,
      onUpload: (loaded, total) => progress(`Uploading ${Math.round((100 * loaded) / total)} %`, loaded / total),
      onSent: waiting,
      onBusy: (s) => { clearInterval(timer); progress(`The server is busy (503); trying again in ${s} s…`); },
    });
    return text;
  } finally {
    clearInterval(timer);
  }
}

async function openRecording(file) {
  await run(async (signal) => {
    progress(`Decoding ${file.name}…`);
    const samples = await decodeFile(file);
    checkCancelled(signal);
    let answer, wave = null, playable = file;
    try {
      const sent = diarize(samples || file, signal);
      // What the answer will need, made while the server works.
      if (samples) {
        wave = wavePeaks(samples);
        playable = wavBlob(samples);
      }
      answer = await sent;
    } catch (err) {
      if (err.status === 415 && samples) {
        // Decoded here but refused there: let the server convert the file.
        answer = await diarize(file, signal);
      } else {
        throw err;
      }
    }
    await showResult(answer, samples, file.name, wave, playable);
  });
}

function setPlayback(blob) {
  if (state.playUrl) URL.revokeObjectURL(state.playUrl);
  state.playUrl = URL.createObjectURL(blob);
  $("player").src = state.playUrl;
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
  await run(async (signal) => {
    const sent = diarize(samples, signal);
    const wave = wavePeaks(samples);
    const playable = wavBlob(samples);
    const answer = await sent;
    await showResult(answer, samples, "microphone", wave, playable);
  });
});

// ---------------------------------------------------------------- the result

const timeline = new Timeline($("timeline"), {
  onSelect: (seg) => {
    $("selection").textContent = `${labelOf(seg.speaker)} (${seg.speaker}), ${clock(seg.start, 0.1)} to ${clock(seg.end, 0.1)}`;
  },
  onPlay: (seg) => play(seg.start, seg.end),
});

let stopAt = Infinity;
$("player").addEventListener("timeupdate", () => {
  const p = $("player");
  if (p.currentTime >= stopAt) { p.pause(); stopAt = Infinity; }
});

function play(start, end) {
  const p = $("player");
  if (!p.src) return;
  stopAt = end;
  p.currentTime = start;
  p.play().catch((err) => showError(new api.ApiError(0, "", `This recording cannot be played here (${err.message}).`, "")));
}

function threshold() {
  const t = parseFloat($("threshold").value);
  return Number.isFinite(t) ? t : 0.7;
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

// Shows an answer, and `playable` (a Blob) in the player. "tindrel-draw" on
// the performance timeline spans from the answer's arrival to the end of the
// frame that shows it (summary, timeline, layout and paint).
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
  timeline.setResult(result, samples, wave);
  renderSummary();
  // The frame's style, layout and paint follow its animation callbacks in
  // the same task; a task queued from there runs once they are done.
  timeline.draw(() => setTimeout(() => performance.measure("tindrel-draw", "tindrel-draw-start")));
  const speech = result.segments.reduce((a, s) => a + (s.end - s.start), 0);
  $("result-info").textContent = `${state.fileName}: ${clock(result.seconds, 0.1)} long, ${result.speakers.length} speakers, ${clock(speech, 0.1)} of speech.`
    + (samples ? "" : " Decoded by the server (convert=1).");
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

// Builds the table for a new answer; refreshSummary keeps it up to date.
function renderSummary() {
  const result = state.result;
  const stats = turnsOf(result);
  const total = [...stats.values()].reduce((a, s) => a + s.talk, 0) || 1;
  const body = $("summary").tBodies[0];
  body.replaceChildren();
  state.rows = [];
  result.speakers.forEach((sp, i) => {
    const st = stats.get(sp.speaker);
    const tr = document.createElement("tr");
    tr.dataset.speaker = sp.speaker;
    const cell = (text, cls) => {
      const td = document.createElement("td");
      td.textContent = text;
      if (cls) td.className = cls;
      tr.append(td);
      return td;
    };
    const who = cell("");
    const sw = swatch(i);
    const label = document.createElement("span");
    label.className = "speaker-label";
    label.textContent = speakerText(sp.speaker);
    who.append(sw, label);
    const voice = cell(voiceText(sp.speaker), "voice");
    cell(clock(st.talk, 0.1), "num talk");
    cell(`${((100 * st.talk) / total).toFixed(1)} %`, "num share");
    cell(String(st.turns), "num turns");
    const nameCell = cell("");
    const input = document.createElement("input");
    input.type = "text";
    input.value = nameOf(sp.speaker);
    input.setAttribute("aria-label", `Name for ${sp.speaker}`);
    input.addEventListener("change", () => {
      const v = input.value.trim();
      if (v) state.names.set(sp.speaker, v);
      else state.names.delete(sp.speaker);
      label.textContent = speakerText(sp.speaker);
      timeline.setLabels(labelMap());
    });
    nameCell.append(input);
    const actions = cell("");
    const playBtn = document.createElement("button");
    playBtn.type = "button";
    playBtn.textContent = "Play first turn";
    playBtn.setAttribute("aria-label", `Play the first turn of ${sp.speaker}`);
    playBtn.addEventListener("click", () => {
      const idx = result.segments.findIndex((s) => s.speaker === sp.speaker);
      if (idx >= 0) { timeline.select(idx); play(result.segments[idx].start, result.segments[idx].end); }
    });
    const remember = document.createElement("button");
    remember.type = "button";
    remember.textContent = "Remember";
    remember.setAttribute("aria-label", `Remember the voice of ${sp.speaker} under its name`);
    remember.addEventListener("click", async () => {
      const name = input.value.trim();
      if (!name) {
        input.focus();
        showError(new api.ApiError(0, "", `Type a name for ${sp.speaker} first.`, ""));
        return;
      }
      clearError();
      state.names.set(sp.speaker, name);
      await voices.remember(name, sp.embedding, state.info.model, state.info.dim);
      await refreshVoices();
      await rankSpeakers();
    });
    actions.append(playBtn, " ", remember);
    body.append(tr);
    state.rows.push({ speaker: sp.speaker, label, voice, input });
  });
  timeline.setLabels(labelMap());
}

// Brings the table's names and voices up to date in place, after a ranking
// or a new threshold: no row is made again, and a name being typed keeps
// its focus and its text.
function refreshSummary() {
  const set = (el, text) => { if (el.textContent !== text) el.textContent = text; };
  for (const row of state.rows) {
    set(row.label, speakerText(row.speaker));
    set(row.voice, voiceText(row.speaker));
    if (document.activeElement !== row.input) row.input.value = nameOf(row.speaker);
  }
  timeline.setLabels(labelMap());
}

// The swatch of style `i`: one canvas per style for the page's life, moved
// into each new table rather than painted again (a canvas context is
// costly to make).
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

// Ranks each speaker's vector against the remembered voices of this model.
async function rankSpeakers() {
  if (!state.result || !state.info) return;
  const cands = voices.candidates(state.voices, state.info.model, state.info.dim);
  const none = Object.keys(cands).length === 0;
  try {
    for (const sp of state.result.speakers) {
      state.matches.set(sp.speaker, none ? [] : await api.rank(sp.embedding, cands));
    }
  } catch (err) {
    showError(err);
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
  try {
    state.voices = await voices.all();
  } catch {
    state.voices = [];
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
    const usable = state.info && v.model === state.info.model && v.dim === state.info.dim;
    li.textContent = `${v.name} (${v.model}${usable ? "" : ", another model: not compared"}) `;
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = "Forget";
    b.setAttribute("aria-label", `Forget the voice ${v.name}`);
    b.addEventListener("click", async () => {
      await voices.forget(v);
      await refreshVoices();
      await rankSpeakers();
    });
    li.append(b);
    list.append(li);
  }
}

// ---------------------------------------------------------------- compare

async function clipVector(file, signal) {
  const samples = await decodeFile(file);
  checkCancelled(signal);
  const answer = await api.embed(samples || file, { signal });
  return answer.embedding;
}

$("compare").addEventListener("click", () => {
  const a = $("clip-a").files[0], b = $("clip-b").files[0];
  if (!a || !b) {
    showError(new api.ApiError(0, "", "Choose two clips to compare.", ""));
    return;
  }
  $("compare-result").textContent = "Comparing…";
  run(async (signal) => {
    progress("Embedding the two clips…");
    const [va, vb] = [await clipVector(a, signal), await clipVector(b, signal)];
    const c = await api.cosine(va, vb);
    progressDone();
    const t = threshold();
    $("compare-result").textContent = `Cosine ${c.toFixed(3)}: ${c >= t ? "the same voice" : "different voices"} at the threshold ${t}.`;
  }).then(() => {
    if ($("compare-result").textContent === "Comparing…") $("compare-result").textContent = "";
  });
});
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

loadHealth();
// What the first answer's drawing needs whatever the answer, made once the
// page is idle: the timeline's patterns, the summary's swatches, and one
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
