// Remembered voices, kept in this browser's IndexedDB: a name, the speaker
// vector it was remembered from, and the model and dimension that made the
// vector (vectors of different models are never compared).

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

// Stores `embedding` under `name` for `model`, replacing an earlier voice
// of that name and model.
export function remember(name, embedding, model, dim) {
  const voice = { id: `${model}\u0000${name}`, name, model, dim, embedding: Array.from(embedding), saved: Date.now() };
  return run("readwrite", (s) => s.put(voice));
}

export function forget(voice) {
  return run("readwrite", (s) => s.delete(voice.id));
}

// Every remembered voice, by name.
export async function all() {
  const voices = (await run("readonly", (s) => s.getAll())) || [];
  return voices.sort((a, b) => a.name.localeCompare(b.name));
}

// The voices usable with `model` of dimension `dim`, as /v1/score candidates.
export function candidates(voices, model, dim) {
  const out = {};
  for (const v of voices) {
    if (v.model === model && v.dim === dim) out[v.name] = v.embedding;
  }
  return out;
}
