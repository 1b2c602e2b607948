// Calls to the service's public routes, as any client makes them: the key
// (hosted mode) as a bearer token from this tab's sessionStorage, 503 busy
// retried after Retry-After, and every refusal turned into plain words.

const KEY_ITEM = "tindrel.key";
const MAX_BUSY_RETRIES = 5;
export const MAX_BODY_BYTES = 67108864;

export function getKey() {
  return sessionStorage.getItem(KEY_ITEM) || "";
}

export function setKey(key) {
  if (key) sessionStorage.setItem(KEY_ITEM, key);
  else sessionStorage.removeItem(KEY_ITEM);
}

// A refusal of the API, or a failure to reach it, with what to do about it.
export class ApiError extends Error {
  constructor(status, code, message, advice) {
    super(message);
    this.status = status;  // HTTP status, 0 when the server was not reached
    this.code = code;      // the envelope's code ("unauthorized", ...), "" when none
    this.advice = advice;  // one sentence on what to do
  }
}

export class Cancelled extends Error {
  constructor() {
    super("cancelled");
  }
}

function plainWords(status, code, message, converted) {
  switch (status) {
    case 401:
      return new ApiError(status, code, "The server refused the API key (401).",
        "Enter a valid key in the API key box above, then try again.");
    case 413:
      return new ApiError(status, code, "The recording is too long for one request (413: at most 64 MiB, about 35 minutes of 16 kHz audio).",
        "Cut it into shorter parts and open each one.");
    case 415:
      return new ApiError(status, code, `The server could not read this audio (415: ${message}).`,
        converted
          ? "It was sent with convert=1; this server may not convert recordings. Convert it to a 16 kHz mono WAV first."
          : "Send it with convert=1 to have the server convert it, or convert it to a 16 kHz mono WAV first.");
    case 422:
      return new ApiError(status, code, `The recording is too short (422: ${message}).`,
        "Use at least half a second of speech.");
    case 503:
      return new ApiError(status, code, "The server stayed busy (503) after several tries.",
        "Try again in a little while.");
    case 0:
      return new ApiError(0, "", "The server could not be reached.", "Check that tindrel serve is running.");
    default:
      return new ApiError(status, code, `The server refused the request (${status}${code ? " " + code : ""}: ${message}).`,
        status >= 500 ? "Try again; if it keeps failing, see the server's log." : "");
  }
}

function parseError(xhr) {
  let code = "", message = xhr.statusText || "";
  try {
    const env = JSON.parse(xhr.responseText);
    if (env && env.error) {
      code = env.error.code || "";
      message = env.error.message || message;
    }
  } catch {
    message = (xhr.responseText || message).trim();
  }
  return { code, message };
}

function once(method, path, body, opts) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, path);
    xhr.responseType = "text";
    const key = getKey();
    if (key) xhr.setRequestHeader("Authorization", "Bearer " + key);
    if (opts.type) xhr.setRequestHeader("Content-Type", opts.type);
    if (opts.onUpload) xhr.upload.onprogress = (e) => { if (e.lengthComputable) opts.onUpload(e.loaded, e.total); };
    if (opts.onSent) xhr.upload.onload = () => opts.onSent();
    xhr.onload = () => resolve(xhr);
    xhr.onerror = () => reject(plainWords(0));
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

// Sends one request and returns the answer's text. opts: type (Content-Type),
// signal (AbortSignal), onUpload(loaded, total), onSent(), onBusy(seconds),
// converted (the body was sent with convert=1, for the 415 advice).
// Throws ApiError for any answer but 2xx, Cancelled when aborted.
export async function request(method, path, body, opts = {}) {
  for (let attempt = 0; ; attempt++) {
    const xhr = await once(method, path, body, opts);
    if (xhr.status >= 200 && xhr.status < 300) return xhr.responseText;
    if (xhr.status === 503 && attempt < MAX_BUSY_RETRIES) {
      const after = Math.min(Math.max(parseInt(xhr.getResponseHeader("Retry-After") || "1", 10) || 1, 1), 60);
      if (opts.onBusy) opts.onBusy(after);
      await sleep(after, opts.signal);
      continue;
    }
    const { code, message } = parseError(xhr);
    throw plainWords(xhr.status, code, message, opts.converted);
  }
}

export async function health() {
  return JSON.parse(await request("GET", "/api/health"));
}

// POST /v1/diarize with audio: `samples` (Int16Array, 16 kHz mono) as raw
// s16le, or a File sent as it is with convert=1. Returns the answer's text.
export function diarize(audio, speakers, opts) {
  const q = new URLSearchParams();
  if (speakers) q.set("speakers", String(speakers));
  return audioRequest("/v1/diarize", q, audio, opts);
}

export async function embed(audio, opts) {
  return JSON.parse(await audioRequest("/v1/embed", new URLSearchParams(), audio, opts));
}

function audioRequest(path, query, audio, opts = {}) {
  let body, type, converted = false;
  if (audio instanceof Int16Array) {
    body = audio;
    type = "audio/l16";
  } else {
    body = audio;
    type = audio.type || "application/octet-stream";
    query.set("convert", "1");
    converted = true;
  }
  const size = body.byteLength !== undefined ? body.byteLength : body.size;
  if (size > MAX_BODY_BYTES) return Promise.reject(plainWords(413));
  const qs = query.toString();
  return request("POST", path + (qs ? "?" + qs : ""), body, { ...opts, type, converted });
}

// Ranks `embedding` against named vectors: [{name, cosine}], best first.
export async function rank(embedding, candidates) {
  const answer = JSON.parse(await request("POST", "/v1/score", JSON.stringify({ embedding, candidates }),
    { type: "application/json" }));
  return answer.scores;
}

export async function cosine(a, b) {
  const answer = JSON.parse(await request("POST", "/v1/score", JSON.stringify({ a, b }), { type: "application/json" }));
  return answer.cosine;
}
