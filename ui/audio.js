// Audio in the browser: decoding a file to 16 kHz mono, recording from the
// microphone, and WAV for playback. The service takes raw 16-bit samples at
// 16 kHz, one channel, little-endian (every platform a browser runs on).

export const RATE = 16000;

// Mean of the channels of an AudioBuffer, as one Float32Array.
function mixDown(buffer) {
  const n = buffer.numberOfChannels;
  if (n === 1) return buffer.getChannelData(0);
  const out = new Float32Array(buffer.length);
  for (let c = 0; c < n; c++) {
    const ch = buffer.getChannelData(c);
    for (let i = 0; i < out.length; i++) out[i] += ch[i];
  }
  for (let i = 0; i < out.length; i++) out[i] /= n;
  return out;
}

export function toInt16(floats) {
  const out = new Int16Array(floats.length);
  for (let i = 0; i < floats.length; i++) {
    const v = Math.round(floats[i] * 32768);
    out[i] = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
  }
  return out;
}

// The samples of a WAV file that is already 16-bit PCM, mono, 16 kHz, taken
// as they are; null for any other file. The browser's decoder goes through
// floats and its resampler, which may move samples by a step.
function exactWav(bytes) {
  const v = new DataView(bytes);
  const tag = (at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (bytes.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let fmt = false;
  for (let at = 12; at + 8 <= bytes.byteLength;) {
    const id = tag(at), size = v.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt ") {
      if (size < 16 || body + 16 > bytes.byteLength) return null;
      fmt = v.getUint16(body, true) === 1 && v.getUint16(body + 2, true) === 1 &&
        v.getUint32(body + 4, true) === RATE && v.getUint16(body + 14, true) === 16;
      if (!fmt) return null;
    } else if (id === "data") {
      if (!fmt) return null;
      const n = Math.floor(Math.min(size, bytes.byteLength - body) / 2);
      const out = new Int16Array(n);
      for (let i = 0; i < n; i++) out[i] = v.getInt16(body + 2 * i, true);
      return out;
    }
    at = body + size + (size & 1);
  }
  return null;
}

// Decodes a recording: a WAV already in the service's layout as it is,
// anything else with the browser's own decoders, resampled to 16 kHz by
// decoding into a 16 kHz context, channels mixed to their mean. Returns an
// Int16Array, or null when the browser cannot decode it.
export async function decodeFile(file) {
  const bytes = await file.arrayBuffer();
  const exact = exactWav(bytes);
  if (exact && exact.length) return exact;
  const ctx = new OfflineAudioContext(1, 1, RATE);
  let buffer;
  try {
    buffer = await ctx.decodeAudioData(bytes);
  } catch {
    return null;
  }
  if (buffer.length === 0) return null;
  return toInt16(mixDown(buffer));
}

// Resamples mono float samples at `rate` to 16 kHz with the browser's
// resampler.
export async function resample(floats, rate) {
  if (rate === RATE) return floats;
  const length = Math.max(1, Math.ceil(floats.length * RATE / rate));
  const ctx = new OfflineAudioContext(1, length, RATE);
  const src = ctx.createBuffer(1, floats.length, rate);
  src.copyToChannel(floats, 0);
  const node = ctx.createBufferSource();
  node.buffer = src;
  node.connect(ctx.destination);
  node.start();
  const out = await ctx.startRendering();
  return out.getChannelData(0);
}

// A RIFF/WAVE file of 16-bit mono 16 kHz samples.
export function wavBlob(samples) {
  const header = new DataView(new ArrayBuffer(44));
  const put = (at, s) => { for (let i = 0; i < s.length; i++) header.setUint8(at + i, s.charCodeAt(i)); };
  put(0, "RIFF");
  header.setUint32(4, 36 + samples.byteLength, true);
  put(8, "WAVEfmt ");
  header.setUint32(16, 16, true);
  header.setUint16(20, 1, true);
  header.setUint16(22, 1, true);
  header.setUint32(24, RATE, true);
  header.setUint32(28, RATE * 2, true);
  header.setUint16(32, 2, true);
  header.setUint16(34, 16, true);
  put(36, "data");
  header.setUint32(40, samples.byteLength, true);
  return new Blob([header, samples], { type: "audio/wav" });
}

// Microphone recording. onLevel(dBFS) and onTime(seconds) are called as
// audio arrives; stop() resolves to the recording as 16 kHz Int16Array.
export class Recorder {
  constructor(onLevel, onTime) {
    this.onLevel = onLevel;
    this.onTime = onTime;
    this.chunks = [];
    this.frames = 0;
  }

  async start() {
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    this.ctx = new AudioContext();
    await this.ctx.audioWorklet.addModule(new URL("capture-worklet.js", import.meta.url));
    const source = this.ctx.createMediaStreamSource(this.stream);
    this.node = new AudioWorkletNode(this.ctx, "capture", { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1, channelCountMode: "explicit" });
    this.node.port.onmessage = (e) => {
      const chunk = e.data;
      this.chunks.push(chunk);
      this.frames += chunk.length;
      let sum = 0;
      for (let i = 0; i < chunk.length; i++) sum += chunk[i] * chunk[i];
      const rms = Math.sqrt(sum / chunk.length);
      this.onLevel(rms > 0 ? Math.max(-60, 20 * Math.log10(rms)) : -60);
      this.onTime(this.frames / this.ctx.sampleRate);
    };
    source.connect(this.node);
    this.source = source;
  }

  async stop() {
    this.source.disconnect();
    this.node.port.onmessage = null;
    for (const t of this.stream.getTracks()) t.stop();
    const rate = this.ctx.sampleRate;
    await this.ctx.close();
    const all = new Float32Array(this.frames);
    let at = 0;
    for (const c of this.chunks) { all.set(c, at); at += c.length; }
    this.chunks = [];
    return toInt16(await resample(all, rate));
  }
}
