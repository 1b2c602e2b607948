// Calls to the service's public routes, as any client makes them: the key
// (hosted mode) as a bearer token from this tab's sessionStorage, 503 busy
// retried after Retry-After, and every refusal turned into plain words
// built from the server's own code and message.

const KEY_ITEM = "tindrel.key";
const MAX_BUSY_RETRIES = 5;
let maxBodyBytes = 67108864;

// The largest body the server takes, from its capabilities.
export function setMaxBodyBytes(n) {
  if (Number.isInteger(n) && n > 0) maxBodyBytes = n;
}

export function getKey() {
  return sessionStorage.getItem(KEY_ITEM) || "";
}

export function setKey(key) {
  if (key) sessionStorage.setItem(KEY_ITEM, key);
  else sessionStorage.removeItem(KEY_ITEM);
}

// A refusal of the API, or a failure to reach it: what happened and what
// to do about it, in words a person can act on.
export class ApiError extends Error {
  constructor(status, code, message, advice, serverText = "") {
    super(message);
    this.status = status;          // HTTP status, 0 when the server was not reached
    this.code = code;              // the envelope's code ("unauthorized", ...), "" when none
    this.advice = advice;          // one sentence on what to do
    this.serverText = serverText;  // the server's own message, "" when none
  }

  // Whether the same request may well succeed later: a key entered since,
  // a server less busy, a server back.
  get retryable() {
    return ["unauthorized", "busy", "internal", "embed_failed", "store_unavailable", "unreachable"].includes(this.code) ||
      this.status >= 500;
  }
}

export class Cancelled extends Error {
  constructor() {
    super("cancelled");
  }
}

// The server's message as a sentence's quoted part: its first letter up,
// no full stop (the server's messages have neither).
function quoted(text) {
  const t = (text || "").trim();
  return t ? `“${t.charAt(0).toUpperCase()}${t.slice(1)}.”` : "";
}

function megabytes(n) {
  return `${Math.floor(n / 1048576)} MB`;
}

// Plain words for an answer that was not 2xx. `code` and `message` are the
// error envelope's; `what` is what was sent ("recording", "clip", "key").
export function plainWords(status, code, message, what = "recording") {
  const server = quoted(message);
  const said = server ? ` The server said: ${server}` : "";
  const make = (text, advice) => new ApiError(status, code, text + said, advice, message || "");
  switch (code) {
    case "unauthorized":
      return make(getKey() ? "The server did not accept the API key of this tab." : "This server needs an API key.",
        "Enter the key in the API key box above, then press Try again.");
    case "too_large":
      return make(`The server cannot take this ${what}: it is too large for it.`,
        `Send a shorter ${what}, or cut it into parts and open each one.`);
    case "unsupported_media":
      return make(`The server could not read this file as a ${what}.`,
        "Choose an audio file (WAV, MP3, M4A, Ogg, Opus, FLAC, WebM or AIFF), or convert it to WAV first.");
    case "too_short":
      return make(`The ${what} is too short to tell a voice from it.`, "Use at least half a second of speech.");
    case "busy":
      return make("The server is busy with other work right now and could not take this as well.",
        "Wait a moment, then press Try again.");
    case "embed_failed":
    case "internal":
      return make(`The server failed while working on this ${what}.`,
        "Press Try again; if it keeps failing, the server's log says more.");
    case "store_unavailable":
      return make("The server's voice store cannot be used right now.", "Try again later; the server's log says more.");
    case "no_voice":
      return make("The server keeps no voice of that name.", "Reload the list of voices.");
    case "":
    case "unreachable":
      break;
    default:
      return make(`The server refused the request (${code}).`, "Check what was sent, then try again.");
  }
  if (status === 0) {
    return new ApiError(0, "unreachable", "The server could not be reached.",
      "Check that tindrel serve is still running and that this computer can reach it, then reload this page.");
  }
  // No envelope: a proxy's answer, or a route this server does not have.
  return make(`The server answered this request with an error (HTTP ${status}).`,
    status >= 500 ? "Try again in a little while." : "Reload the page; this server may be of another version.");
}

function parseError(xhr) {
  let code = "", message = "";
  try {
    const env = JSON.parse(xhr.responseText);
    if (env && env.error) {
      code = env.error.code || "";
      message = env.error.message || "";
    }
  } catch {
    message = (xhr.responseText || "").trim().slice(0, 200);
  }
  return { code, message };
}

function once(method, path, body, opts) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, path);
    xhr.responseType = opts.blob ? "blob" : "text";
    const key = opts.key !== undefined ? opts.key : getKey();
    if (key) xhr.setRequestHeader("Authorization", "Bearer " + key);
    if (opts.type) xhr.setRequestHeader("Content-Type", opts.type);
    if (opts.onUpload) xhr.upload.onprogress = (e) => { if (e.lengthComputable) opts.onUpload(e.loaded, e.total); };
    if (opts.onSent) xhr.upload.onload = () => opts.onSent();
    xhr.onload = () => resolve(xhr);
    xhr.onerror = () => reject(plainWords(0, "", ""));
    xhr.onabort = () => reject(new Cancelled());
    if (opts.signal) {
      if (opts.signal.aborted) return reject(new Cancelled());
      opts.signal.addEventListener("abort", () => xhr.abort(), { once: true });
    }
    xhr.send(body === undefined ? null : body);
  });
}

function sleep(seconds, signal) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(resolve, seconds * 1000);
    if (signal) signal.addEventListener("abort", () => { clearTimeout(t); reject(new Cancelled()); }, { once: true });
  });
}

async function errorOf(xhr, what) {
  // An error answer to a request for bytes carries its envelope as text.
  const text = xhr.responseType === "blob" ? await xhr.response.text() : xhr.responseText;
  const { code, message } = parseError({ responseText: text });
  return plainWords(xhr.status, code, message, what);
}

// Sends one request and returns the answer (text, or a Blob with
// opts.blob). opts: type (Content-Type), signal (AbortSignal),
// onUpload(loaded, total), onSent(), onBusy(seconds), what (the words for
// what was sent), key (instead of the tab's). Throws ApiError for any
// answer but 2xx, Cancelled when aborted.
export async function request(method, path, body, opts = {}) {
  for (let attempt = 0; ; attempt++) {
    const xhr = await once(method, path, body, opts);
    if (xhr.status >= 200 && xhr.status < 300) return xhr.response;
    if (xhr.status === 503 && attempt < MAX_BUSY_RETRIES) {
      const after = Math.min(Math.max(parseInt(xhr.getResponseHeader("Retry-After") || "1", 10) || 1, 1), 60);
      if (opts.onBusy) opts.onBusy(after, attempt + 1);
      await sleep(after, opts.signal);
      continue;
    }
    throw await errorOf(xhr, opts.what);
  }
}

// What the server is and can do: model, dimension, version, whether it
// needs a key, converts recordings, keeps voices, and its calibrated
// threshold.
export async function capabilities() {
  return JSON.parse(await request("GET", "/api/capabilities"));
}

// Whether the server accepts `key`: one cheap authenticated request (a
// score of two one-number vectors). Resolves true or false; throws
// ApiError when the server could not say.
export async function checkKey(key) {
  try {
    await request("POST", "/v1/score", '{"a":[1],"b":[1]}', { type: "application/json", key, what: "key" });
    return true;
  } catch (err) {
    if (err.code === "unauthorized") return false;
    throw err;
  }
}

// The media type a file is sent under with convert=1: its own, with the
// audio of a video container named as audio; none when the browser knows
// none (the server then looks at the content).
function typeOf(file) {
  const t = (file.type || "").toLowerCase();
  if (t.startsWith("video/")) return "audio/" + t.slice(6);
  return t;
}

// POST /v1/diarize with audio: `samples` (Int16Array, 16 kHz mono) as raw
// s16le, or a File sent as it is with convert=1. Returns the answer's text.
export function diarize(audio, speakers, opts) {
  const q = new URLSearchParams();
  if (speakers) q.set("speakers", String(speakers));
  return audioRequest("/v1/diarize", q, audio, { what: "recording", ...opts });
}

export async function embed(audio, opts) {
  return JSON.parse(await audioRequest("/v1/embed", new URLSearchParams(), audio, { what: "clip", ...opts }));
}

// The recording as the server decodes it, as a 16 kHz mono WAV Blob.
export function convert(file, opts) {
  return audioRequest("/v1/convert", new URLSearchParams(), file, { what: "recording", blob: true, ...opts });
}

function audioRequest(path, query, audio, opts = {}) {
  let type;
  if (audio instanceof Int16Array) {
    type = "audio/l16";
  } else {
    type = typeOf(audio);
    query.set("convert", "1");
  }
  const size = audio.byteLength !== undefined ? audio.byteLength : audio.size;
  if (size > maxBodyBytes) {
    return Promise.reject(new ApiError(413, "too_large",
      `This ${opts.what} is ${megabytes(size)}; the server takes at most ${megabytes(maxBodyBytes)} at once.`,
      `Send a shorter ${opts.what}, or cut it into parts and open each one.`));
  }
  const qs = query.toString();
  return request("POST", path + (qs ? "?" + qs : ""), audio, { ...opts, type });
}

// Ranks `embedding` against named vectors: [{name, cosine}], best first.
export async function rank(embedding, candidates) {
  const answer = JSON.parse(await request("POST", "/v1/score", JSON.stringify({ embedding, candidates }),
    { type: "application/json", what: "voice" }));
  return answer.scores;
}

export async function cosine(a, b) {
  const answer = JSON.parse(await request("POST", "/v1/score", JSON.stringify({ a, b }),
    { type: "application/json", what: "clip" }));
  return answer.cosine;
}
