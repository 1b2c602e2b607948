// Remembered voices, in one of two places with one interface:
//   ServerVoices  the server's voice store (/v1/voices), shared by every
//                 client with the same key, when the server keeps one;
//   LocalVoices   this browser's IndexedDB otherwise: a name, the speaker
//                 vector it was remembered from, and the model and
//                 dimension that made it (vectors of different models are
//                 never compared).
// Each has all() -> [{name, usable, note}], remember(name, embedding),
// forget(voice) and rank(embedding) -> [{name, cosine}] best first.
import * as api from "./api.js";

const DB = "tindrel";
const STORE = "voices";

function open() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: "id" });
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function run(mode, fn) {
  return open().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, mode);
    const out = fn(tx.objectStore(STORE));
    tx.oncomplete = () => { db.close(); resolve(out && "result" in out ? out.result : undefined); };
    tx.onerror = () => { db.close(); reject(tx.error); };
  }));
}

export class LocalVoices {
  constructor(model, dim) {
    this.model = model;
    this.dim = dim;
    this.shared = false;
    this.voices = [];
  }

  // Every remembered voice, by name; those of another model are listed
  // but never ranked.
  async all() {
    let voices;
    try {
      voices = (await run("readonly", (s) => s.getAll())) || [];
    } catch {
      voices = [];
    }
    this.voices = voices.sort((a, b) => a.name.localeCompare(b.name));
    return this.voices.map((v) => ({
      ...v, usable: v.model === this.model && v.dim === this.dim,
      note: v.model === this.model && v.dim === this.dim ? v.model : `${v.model}, another model: not compared`,
    }));
  }

  // Stores `embedding` under `name` for this model, replacing an earlier
  // voice of that name and model.
  remember(name, embedding) {
    const voice = { id: `${this.model}\u0000${name}`, name, model: this.model, dim: this.dim,
      embedding: Array.from(embedding), saved: Date.now() };
    return run("readwrite", (s) => s.put(voice));
  }

  forget(voice) {
    return run("readwrite", (s) => s.delete(voice.id));
  }

  async rank(embedding) {
    const candidates = {};
    for (const v of this.voices) {
      if (v.model === this.model && v.dim === this.dim) candidates[v.name] = v.embedding;
    }
    if (!Object.keys(candidates).length) return [];
    return api.rank(embedding, candidates);
  }
}

const path = (name) => "/v1/voices/" + encodeURIComponent(name);

export class ServerVoices {
  constructor() {
    this.shared = true;
    this.voices = [];
    this.threshold = undefined;
  }

  async all() {
    const answer = JSON.parse(await api.request("GET", "/v1/voices", undefined, { what: "voice" }));
    this.threshold = answer.threshold;
    this.voices = answer.voices.slice().sort((a, b) => a.name.localeCompare(b.name));
    const samples = (n) => `${n} ${n === 1 ? "sample" : "samples"}`;
    return this.voices.map((v) => ({
      ...v, usable: v.model === answer.model,
      note: v.model === answer.model ? `${samples(v.samples)}, on the server` : "another model: not compared",
    }));
  }

  remember(name, embedding) {
    return api.request("POST", path(name), JSON.stringify({ embedding: Array.from(embedding) }),
      { type: "application/json", what: "voice" });
  }

  forget(voice) {
    return api.request("DELETE", path(voice.name), undefined, { what: "voice" });
  }

  async rank(embedding) {
    if (!this.voices.length) return [];
    // The store ranks the voices of the served model only.
    const answer = JSON.parse(await api.request("POST", `/v1/identify?top=${Math.min(this.voices.length, 10)}`,
      JSON.stringify({ embedding: Array.from(embedding) }), { type: "application/json", what: "voice" }));
    return answer.matches.map((m) => ({ name: m.name, cosine: m.cosine }));
  }
}
