#!/usr/bin/python3
"""Converted recordings (convert=1, --convert), measured side by side with the
FFmpeg command-line tool's own conversion.

  agreement   each clip (the four speech fixtures and the real readers of
              pocketsphinx-testdata) in each format: MP3 44.1 kHz stereo,
              Opus/WebM 48 kHz, Vorbis/Ogg, AAC/M4A, FLAC 48 kHz 24-bit, WAV
              44.1 kHz stereo, WAV 48 kHz float, WAV 8 kHz mu-law. The
              embedding of `tindrel embed --convert FILE` against that of
              `ffmpeg -i FILE -ar 16000 -ac 1` (cosine; must be >= 0.995), and
              beside it the cosine of the converted file to the original
              16 kHz clip (the codec's own loss). The CLI's conversion is
              made with its default resampler and with soxr (ours), as
              32-bit float so that no quantisation noise is added.
  resampler   tones from 100 Hz to 7 kHz (passband ripple: max - min gain in
              dB) and from 8.5 kHz up to the input's Nyquist frequency (stopband
              rejection: the worst tone's output level in dB), and an
              exponential sweep over the stopband, at 44.1 and 48 kHz in;
              ours (soxr) beside the CLI's default resampler and the CLI with
              soxr.
  diarization a conversation (bench/diarize.py's) as WAV and as 44.1 kHz
              stereo MP3 with convert=1: DER of each.
  speed       a 20-minute 44.1 kHz stereo MP3 (also Opus and AAC):
              POST /v1/embed?convert=1 against running the CLI to 16 kHz mono
              and posting the raw samples; medians of alternating rounds.
  memory      peak RSS of converting the same files alone (convert_dump),
              above that of converting one second of the same format (the
              process and FFmpeg's libraries), against the size of the
              decoded 16 kHz samples.

Needs scripts/setup.sh --for-tests and a build with -DTINDREL_BENCH=ON (for
convert_dump). Usage: bench/convert.py [--tindrel build/tindrel]
  [--dump build-bench/convert_dump] [--deps .deps] [--rounds 3] [--clips 10]
  [--skip agreement,resampler,diarization,speed,memory]
"""
import argparse
import array
import importlib.util
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("diarize_bench", os.path.join(HERE, "diarize.py"))
dz = importlib.util.module_from_spec(spec)
spec.loader.exec_module(dz)

FORMATS = [
    ("MP3 44.1k stereo", ".mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k"),
    ("Opus/WebM 48k", ".webm", "-ar 48000 -c:a libopus -b:a 48k"),
    ("Vorbis/Ogg 44.1k", ".ogg", "-ar 44100 -c:a libvorbis -q:a 5"),
    ("AAC/M4A 44.1k stereo", ".m4a", "-ar 44100 -ac 2 -c:a aac -b:a 128k"),
    ("FLAC 48k 24-bit", ".flac", "-ar 48000 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24"),
    ("WAV 44.1k stereo", ".wav", "-ar 44100 -ac 2 -c:a pcm_s16le"),
    ("WAV 48k float", ".wav", "-ar 48000 -c:a pcm_f32le"),
    ("WAV 8k mu-law", ".wav", "-ar 8000 -c:a pcm_mulaw"),
]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", *args], check=True)


def embed(args, path, convert):
    cmd = [args.tindrel, "embed", path, "--model-dir", os.path.join(args.deps, "model"),
           "--runtime-dir", os.path.join(args.deps, "runtime")]
    if convert:
        cmd.append("--convert")
    out = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.array(json.loads(out)["embedding"], dtype=np.float64)


def cos(a, b):
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def clips(args, tmp):
    out = [os.path.join(args.deps, "fixtures", n + ".wav") for n in ("male_1", "male_2", "female_1", "female_2")]
    real = "/usr/share/pocketsphinx/test/data"
    if os.path.isdir(real):
        for name in sorted(os.listdir(real)):
            if name.endswith(".wav") or name.endswith(".raw"):
                src = os.path.join(real, name)
                dst = os.path.join(tmp, "real_" + os.path.splitext(name)[0] + ".wav")
                fmt = ["-f", "s16le", "-ar", "16000", "-ac", "1"] if name.endswith(".raw") else []
                try:
                    ffmpeg(*fmt, "-i", src, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", dst)
                except subprocess.CalledProcessError:
                    continue
                if os.path.getsize(dst) > 16000 * 2:
                    out.append(dst)
            if len(out) >= args.clips:
                break
    return out


def agreement(args, tmp):
    print("agreement: cosine of --convert to the CLI's own conversion to 16 kHz mono (32-bit float WAV, "
          "read back through --convert, which leaves 16 kHz mono untouched), with its default resampler "
          "and with soxr (and, for stereo, the mean of the channels as ours; want >= 0.995); and to the "
          "original 16 kHz clip (the codec's own loss)")
    worst = {"default": 1.0, "soxr": 1.0}
    rows = 0
    for clip in clips(args, tmp):
        original = embed(args, clip, False)
        stem = os.path.splitext(os.path.basename(clip))[0]
        for name, ext, opts in FORMATS:
            enc = os.path.join(tmp, stem + "_" + name.split()[0].replace("/", "_") + name.split()[-1] + ext)
            ffmpeg("-i", clip, *opts.split(), enc)
            ours = embed(args, enc, True)
            got = {}
            # The CLI mixes stereo to mono as 0.707 (L + R); ours is the mean
            # of the channels, which the soxr reference uses too.
            mean = "pan=mono|c0=0.5*c0+0.5*c1," if "stereo" in name else ""
            for engine, af in (("default", []), ("soxr", ["-af", mean + "aresample=resampler=soxr"])):
                ref = os.path.join(tmp, "ref.wav")
                ffmpeg("-i", enc, *af, "-ar", "16000", "-ac", "1", "-c:a", "pcm_f32le", ref)
                got[engine] = cos(ours, embed(args, ref, True))
                worst[engine] = min(worst[engine], got[engine])
            rows += 1
            print("  %-16s %-22s vs CLI default %.5f   vs CLI soxr %.5f   vs original %.5f" %
                  (stem, name, got["default"], got["soxr"], cos(ours, original)), flush=True)
    print("  worst cosine over %d recordings: to the CLI default %.5f, to the CLI with soxr %.5f" %
          (rows, worst["default"], worst["soxr"]))
    print()


def convert_dump(args, path):
    out = subprocess.run([args.dump, path], check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.float32).astype(np.float64)


def cli_convert(path, soxr):
    af = ["-af", "aresample=resampler=soxr"] if soxr else []
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, *af, "-ar", "16000", "-ac", "1",
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.float32).astype(np.float64)


def write_float_wav(path, x, rate):
    x.astype("<f4").tofile(path + ".raw")
    ffmpeg("-f", "f32le", "-ar", str(rate), "-ac", "1", "-i", path + ".raw", "-c:a", "pcm_f32le", path)
    os.remove(path + ".raw")


def level_db(y):
    """RMS of the middle of y in dB relative to a full-scale sine of amplitude 0.5."""
    mid = y[len(y) // 4: 3 * len(y) // 4]
    rms = math.sqrt(float(np.mean(mid * mid))) if len(mid) else 0.0
    return 20 * math.log10(max(rms, 1e-12) / (0.5 / math.sqrt(2)))


def resampler(args, tmp):
    print("resampler: passband ripple (100 Hz - 7 kHz) and stopband rejection (8.5 kHz - Nyquist), "
          "tones of amplitude 0.5, 1 s each")
    ways = [("ours (soxr)", lambda p: convert_dump(args, p)),
            ("CLI default", lambda p: cli_convert(p, False)),
            ("CLI soxr", lambda p: cli_convert(p, True))]
    for rate in (44100, 48000):
        t = np.arange(rate) / rate
        pass_f = [100, 300, 1000, 2000, 3000, 4000, 5000, 6000, 6500, 7000]
        stop_f = [8500, 9000, 10000, 12000, 15000, 18000, 20000] + ([22000, 23500] if rate == 48000 else [21500])
        files = {}
        for f in pass_f + stop_f:
            p = os.path.join(tmp, "tone_%d_%d.wav" % (rate, f))
            write_float_wav(p, 0.5 * np.sin(2 * np.pi * f * t), rate)
            files[f] = p
        # An exponential sweep over the stopband, 4 s.
        ts = np.arange(4 * rate) / rate
        f0, f1 = 8500.0, rate / 2 * 0.99
        k = math.log(f1 / f0) / 4
        sweep = 0.5 * np.sin(2 * np.pi * f0 * (np.exp(k * ts) - 1) / k)
        sp = os.path.join(tmp, "sweep_%d.wav" % rate)
        write_float_wav(sp, sweep, rate)
        for name, conv in ways:
            gains = [level_db(conv(files[f])) for f in pass_f]
            stops = [level_db(conv(files[f])) for f in stop_f]
            sw = level_db(conv(sp))
            print("  %5d Hz in, %-12s ripple %.4f dB (gain %.4f .. %.4f), stopband worst tone %.1f dB, "
                  "sweep %.1f dB" % (rate, name, max(gains) - min(gains), min(gains), max(gains), max(stops), sw),
                  flush=True)
    print()


def diarization(args, tmp):
    corpus = dz.Corpus(args.deps)
    rng = random.Random(7)
    server = dz.Server(args.tindrel, args.deps)
    try:
        rows_wav, rows_mp3 = [], []
        for i in range(args.conversations):
            samples, truth = dz.conversation(corpus, rng, 2 + i % 3, rng.uniform(60, 150), hard=False)
            seconds = len(samples) / dz.RATE
            wav = os.path.join(tmp, "conv.wav")
            dz.write_wav(wav, samples)
            mp3 = os.path.join(tmp, "conv.mp3")
            ffmpeg("-i", wav, "-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", mp3)
            a = json.loads(server.post("/v1/diarize", open(wav, "rb").read()))
            req = urllib.request.Request(server.base + "/v1/diarize?convert=1", data=open(mp3, "rb").read(),
                                         headers={"Content-Type": "audio/mpeg"})
            with urllib.request.urlopen(req, timeout=3600) as r:
                b = json.loads(r.read())
            turns = dz.turns_of(truth)
            rows_wav.append(dz.der(truth, dz.segments_of(a), seconds, turns=turns))
            rows_mp3.append(dz.der(truth, dz.segments_of(b), seconds, turns=turns))
            print("  conv %d: %5.1f s, DER WAV %5.2f %%, MP3 convert=1 %5.2f %%" %
                  (i, seconds, 100 * rows_wav[-1]["der"], 100 * rows_mp3[-1]["der"]), flush=True)
        print("diarization, %d conversations:" % args.conversations)
        print(dz.line("WAV", dz.summarise(rows_wav)))
        print(dz.line("MP3 44.1k stereo", dz.summarise(rows_mp3)))
    finally:
        server.close()
    print()


def post(server, path, body, ctype):
    req = urllib.request.Request(server.base + path, data=body, headers={"Content-Type": ctype})
    with urllib.request.urlopen(req, timeout=3600) as r:
        r.read()


FORMATS = [("MP3 44.1k stereo", ".mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k"),
           ("Opus/WebM 48k", ".webm", "-ar 48000 -c:a libopus -b:a 48k"),
           ("AAC/M4A 44.1k stereo", ".m4a", "-ar 44100 -ac 2 -c:a aac -b:a 128k")]


def long_files(args, tmp):
    """The long recording as WAV, and in each of FORMATS: (name, path, ext, opts)."""
    corpus = dz.Corpus(args.deps)
    samples = dz.long_recording(corpus, random.Random(3), args.minutes * 60)
    wav = os.path.join(tmp, "long.wav")
    dz.write_wav(wav, samples)
    files = []
    for name, ext, opts in FORMATS:
        p = os.path.join(tmp, "long" + ext)
        if not os.path.exists(p):
            ffmpeg("-i", wav, *opts.split(), p)
        files.append((name, p, ext, opts))
    return wav, files


def speed(args, tmp):
    _, files = long_files(args, tmp)
    print("speed: a %d-minute recording, POST /v1/embed (whole clip); medians of %d alternating rounds" %
          (args.minutes, args.rounds))
    server = dz.Server(args.tindrel, args.deps)
    try:
        for name, p, _, _ in files:
            body = open(p, "rb").read()
            ours, theirs = [], []
            for _ in range(args.rounds):
                t0 = time.monotonic()
                post(server, "/v1/embed?convert=1", body, "application/octet-stream")
                ours.append(time.monotonic() - t0)
                t0 = time.monotonic()
                raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", p, "-ar", "16000", "-ac", "1",
                                      "-f", "s16le", "-"], check=True, capture_output=True).stdout
                post(server, "/v1/embed", raw, "application/octet-stream")
                theirs.append(time.monotonic() - t0)
            a, b = statistics.median(ours), statistics.median(theirs)
            print("  %-22s convert=1 %6.2f s, CLI + raw post %6.2f s, ratio %.3f (%d KiB body)" %
                  (name, a, b, a / b, len(body) // 1024), flush=True)
    finally:
        server.close()
    print()


def memory(args, tmp):
    # The process alone (FFmpeg's libraries mapped, a one-second file of the
    # same format converted) is the baseline: what the conversion holds is
    # what the long file adds above it, the input it was given included.
    wav, files = long_files(args, tmp)
    print("memory: converting alone (convert_dump), peak RSS above a 1 s file of the same format, "
          "against the decoded 16 kHz samples")
    for name, p, ext, opts in files:
        short = os.path.join(tmp, "short" + ext)
        ffmpeg("-i", wav, "-t", "1", *opts.split(), short)
        peaks = []
        for f in (short, p):
            r = subprocess.run(["/usr/bin/time", "-f", "%M", args.dump, f], check=True, capture_output=True)
            peaks.append(int(r.stderr.decode().strip().splitlines()[-1]))
            decoded = len(r.stdout) // 1024
        base, peak = peaks
        print("  %-22s peak %7d KiB, baseline %6d KiB, samples %7d KiB, over the samples %6.1f MiB (limit 32)" %
              (name, peak, base, decoded, (peak - base - decoded) / 1024), flush=True)
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tindrel", default="build/tindrel")
    ap.add_argument("--dump", default="build-bench/convert_dump")
    ap.add_argument("--deps", default=".deps")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--minutes", type=int, default=20)
    ap.add_argument("--conversations", type=int, default=6)
    ap.add_argument("--skip", default="")
    ap.add_argument("--clips", type=int, default=10, help="at most this many clips for the agreement")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    with tempfile.TemporaryDirectory(prefix="convert-bench.") as tmp:
        if "agreement" not in skip:
            agreement(args, tmp)
        if "resampler" not in skip:
            resampler(args, tmp)
        if "diarization" not in skip:
            diarization(args, tmp)
        if "speed" not in skip:
            speed(args, tmp)
        if "memory" not in skip:
            memory(args, tmp)


if __name__ == "__main__":
    sys.exit(main())
