#!/usr/bin/python3
"""Who spoke when, measured: synthetic conversations from the voice corpus
(.deps/voices, scripts/make_voices.py) go through a real `tindrel serve`,
and the answers of POST /v1/diarize are scored against the truth.

Conversations (fixed seed): 2 to 5 speakers, 30 s to 5 min, turns of 1 to 8 s
cut from the held-out sentences (s14-s19), each from a random point of one, 0.2 to 1 s of silence between
turns, never the same speaker twice in a row. Speakers come from four
held-out voices first; five-speaker conversations add one more held-out
voice. Every third conversation is a hard one: it holds two held-out
espeak-ng male variants (espeak-m8 and one of ESPEAK_MALES), voices that
differ only in pitch and formants.

Scores:
  DER        diarization error rate: (missed speech + false alarm + speaker
             confusion) / true speech, in 10 ms frames, with a 0.25 s collar
             around every true segment's ends left unscored, and the answer's
             speakers mapped one-to-one onto the true ones to cover the most
             speech (Hungarian assignment)
  boundary   the part of the DER within 1.5 s (one window) of a true turn
             change; the rest is "wrong speaker"
  count      share of conversations whose speaker count is right
  given      DER with speakers=N in the query

Conditions (--conditions): every conversation as it is ("clean"), with
white noise at 20 or 10 dB SNR over its speech ("noise20", "noise10"), or
through a telephone band ("telephone": 8 kHz, 300-3400 Hz, mu-law, back to
16 kHz). Detectors (--detectors): "vad", the service with the Silero model
in its model directory, and "gate", the same service with a model
directory without it (the energy gate). Speech detection is scored per
10 ms frame, speech being any frame inside an answer's segment (short
pauses bridged, as diarization bridges them): precision, recall, F1 against
the true turns.

Steps (with --steps-tool, bench/diarize_steps.cpp built by
-DTINDREL_BENCH=ON): the same scores from the library with its steps turned
on one after another, from the plain baseline (windows over the whole
recording, plain cosine affinity, each window's label over its stretch) to
the service's setting; the count as it was before the turn test
("+boundaries") and with the optional mode test stay as rows beside it.

Held out (--seed): the conversations come from a seeded generator. The
count's rules were looked at on the default seed's first 8 conversations;
another seed (e.g. --seed 99 --conversations 16) gives conversations no
rule was looked at on.

Speed and memory (--timing): conversations of 30 s up to the longest body
the route takes (64 MiB, about 35 min), each sent to /v1/diarize and to
/v1/embed?window=1.5&hop=0.75 (the same windows) in alternating rounds on
one server, and to /v1/diarize on a second server without the Silero model
(the energy gate), so that the detector's own cost shows: the server's CPU
time per request (what a shared, busy machine does not blur) and the
wall-clock time, medians, and their ratios, beside the target; then, on
a fresh server per request, the growth of the server's peak resident
memory.

Usage: bench/diarize.py [--tindrel build/tindrel] [--deps .deps]
         [--conversations 40] [--seed 16] [--steps-tool build-bench/diarize_steps]
         [--conditions clean,noise20,telephone] [--detectors vad,gate]
         [--query 'window=2&hop=1'] [--timing] [--rounds 3] [--lengths 30,300]
"""
import argparse
import array
import json
import math
import os
import random
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

RATE = 16000
FRAME = 0.01      # scoring resolution, seconds
COLLAR = 0.25     # seconds either side of a true segment end, unscored
NEAR_TURN = 1.5   # seconds from a turn change that count as "boundary"
HELDOUT_VOICES = ["espeak-m8", "espeak-linda", "festival-pc", "festival-lp"]
EXTRA_VOICES = ["espeak-adam", "espeak-Annie", "espeak-david", "espeak-steph", "espeak-zac"]
HARD_VOICE = "espeak-m8"
ESPEAK_MALES = ["espeak-adam", "espeak-Andy", "espeak-benjamin", "espeak-david", "espeak-edward",
                "espeak-grandpa", "espeak-norbert", "espeak-robert", "espeak-travis"]
HELDOUT_SENTENCES = range(14, 20)


# ---------------------------------------------------------------- scoring

def hungarian_max(weights: list[list[float]]) -> list[tuple[int, int]]:
    """Pairs (row, column) of a one-to-one assignment with the largest total
    weight. Rows and columns may differ in number; the smaller side is
    matched completely."""
    from scipy.optimize import linear_sum_assignment
    if not weights or not weights[0]:
        return []
    rows, cols = linear_sum_assignment(weights, maximize=True)
    return list(zip(rows.tolist(), cols.tolist()))


def frames_of(segments, total_frames):
    """A label per 10 ms frame (None for no speech) from (start, end, label)
    segments; a frame belongs to a segment when its middle does."""
    out = [None] * total_frames
    for start, end, label in segments:
        a = max(0, int(round(start / FRAME)))
        b = min(total_frames, int(round(end / FRAME)))
        for f in range(a, b):
            out[f] = label
    return out


def der(reference, hypothesis, seconds, collar=COLLAR, turns=None):
    """Diarization error of `hypothesis` against `reference`, both lists of
    (start, end, label); the reference's segments may overlap (two people at
    once), the hypothesis's do not. A frame where the reference has two
    speakers and the answer one counts one speaker missed.

    Returns a dict: speech (scored true speech, s, counted per speaker),
    missed, false_alarm, confusion (s), der (their sum over speech; 0 when
    there is no speech), mapping (hypothesis label -> reference label), and
    with `turns` (times of true turn changes) near_turn: the part of the
    errors (s) within NEAR_TURN of one.
    """
    total = int(round(seconds / FRAME))
    ref = [set() for _ in range(total)]
    for start, end, label in reference:
        for f in range(max(0, int(round(start / FRAME))), min(total, int(round(end / FRAME)))):
            ref[f].add(label)
    hyp = frames_of(hypothesis, total)
    scored = [True] * total
    c = int(round(collar / FRAME))
    for start, end, _ in reference:
        for t in (start, end):
            m = int(round(t / FRAME))
            for f in range(max(0, m - c), min(total, m + c)):
                scored[f] = False
    ref_labels = sorted({l for _, _, l in reference}, key=str)
    hyp_labels = sorted({l for _, _, l in hypothesis}, key=str)
    overlap = [[0.0] * len(ref_labels) for _ in hyp_labels]
    ri = {l: i for i, l in enumerate(ref_labels)}
    hi = {l: i for i, l in enumerate(hyp_labels)}
    for f in range(total):
        if scored[f] and hyp[f] is not None:
            for r in ref[f]:
                overlap[hi[hyp[f]]][ri[r]] += 1
    mapping = {hyp_labels[h]: ref_labels[r] for h, r in hungarian_max(overlap)}
    speech = missed = fa = conf = near = 0
    near_frames = set()
    for t in turns or []:
        m = int(round(t / FRAME))
        near_frames.update(range(max(0, m - int(NEAR_TURN / FRAME)), min(total, m + int(NEAR_TURN / FRAME))))
    for f in range(total):
        if not scored[f]:
            continue
        r, h = ref[f], hyp[f]
        n_ref, n_hyp = len(r), (0 if h is None else 1)
        speech += n_ref
        m = max(0, n_ref - n_hyp)
        a = max(0, n_hyp - n_ref)
        cf = min(n_ref, n_hyp) - (1 if h is not None and mapping.get(h) in r else 0)
        missed += m
        fa += a
        conf += cf
        if (m or a or cf) and f in near_frames:
            near += m + a + cf
    s = FRAME
    return {
        "speech": speech * s, "missed": missed * s, "false_alarm": fa * s, "confusion": conf * s,
        "der": (missed + fa + conf) / speech if speech else 0.0, "mapping": mapping, "near_turn": near * s,
    }


# ---------------------------------------------------------------- corpus

def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"data") + 8
    n = (len(data) - at) // 2
    return array.array("h", data[at:at + 2 * n])


def write_wav(path, samples):
    with open(path, "wb") as f:
        f.write(wav_bytes(samples))


def trim(samples, level=100):
    """The clip without the near-silence before and after its speech."""
    a = next((i for i, x in enumerate(samples) if abs(x) > level), 0)
    b = len(samples) - next((i for i, x in enumerate(reversed(samples)) if abs(x) > level), 0)
    return samples[a:b]


class Corpus:
    def __init__(self, deps):
        self.root = os.path.join(deps, "voices")
        self.cache = {}

    def speech(self, voice, sentence):
        key = (voice, sentence)
        if key not in self.cache:
            self.cache[key] = trim(read_wav(os.path.join(self.root, voice, "s%02d.wav" % sentence)))
        return self.cache[key]


def conversation(corpus, rng, speakers, seconds, hard, gaps=(0.2, 1.0)):
    """(samples, truth) for one conversation; truth is [(start, end, voice)]."""
    voices = rng.sample(HELDOUT_VOICES, min(speakers, len(HELDOUT_VOICES)))
    voices += rng.sample(EXTRA_VOICES, speakers - len(voices))
    if hard and HARD_VOICE not in voices:
        voices[0] = HARD_VOICE
    if hard:
        other = [v for v in voices if v != HARD_VOICE]
        voices[voices.index(other[0])] = rng.choice(ESPEAK_MALES)
    samples, truth, prev = array.array("h"), [], None
    # Every speaker talks once before anyone talks twice, so each one is in.
    order = voices[:]
    rng.shuffle(order)
    while len(samples) < seconds * RATE or order:
        voice = order.pop(0) if order else rng.choice([v for v in voices if v != prev])
        if voice == prev:
            voice = rng.choice([v for v in voices if v != prev])
        want = int(rng.uniform(1, 8) * RATE)
        # From a random point of a random sentence on, so that no two turns
        # hold the same stretch of audio from the same start.
        first = corpus.speech(voice, rng.choice(HELDOUT_SENTENCES))
        turn = first[rng.randrange(len(first) // 2):]
        while len(turn) < want:
            turn += corpus.speech(voice, rng.choice(HELDOUT_SENTENCES))
        turn = trim(turn[:want])
        start = len(samples)
        samples += turn
        truth.append((start / RATE, len(samples) / RATE, voice))
        samples += array.array("h", bytes(2 * int(rng.uniform(*gaps) * RATE)))
        prev = voice
    return samples, truth


def long_recording(corpus, rng, seconds, gaps=(0.2, 1.0)):
    """A conversation of four held-out voices of about `seconds`."""
    samples, _ = conversation(corpus, rng, 4, seconds, False, gaps)
    return samples[:int(seconds * RATE)]


# ---------------------------------------------------------------- conditions

def speech_power(samples, truth):
    """Mean square of the samples inside the true turns."""
    total = n = 0
    for start, end, _ in truth:
        a, b = int(start * RATE), int(end * RATE)
        seg = samples[a:b]
        total += sum(x * x for x in seg)
        n += len(seg)
    return total / n if n else 0.0


def add_noise(samples, truth, snr_db, seed):
    """White noise whose power is the speech's over 10^(snr/10)."""
    import numpy as np
    x = np.frombuffer(samples.tobytes(), dtype=np.int16).astype(np.float64)
    sigma = math.sqrt(speech_power(samples, truth) / 10 ** (snr_db / 10))
    y = x + np.random.default_rng(seed).normal(0, sigma, len(x))
    return array.array("h", np.clip(np.round(y), -32768, 32767).astype(np.int16).tobytes())


def telephone(samples):
    """8 kHz, 300-3400 Hz, 8-bit mu-law, and back to 16 kHz."""
    import numpy as np
    from scipy import signal
    x = np.frombuffer(samples.tobytes(), dtype=np.int16).astype(np.float64) / 32768
    y = signal.resample_poly(x, 1, 2)
    y = signal.sosfilt(signal.butter(4, [300, 3400], btype="bandpass", fs=8000, output="sos"), y)
    mu = 255
    q = np.round(np.sign(y) * np.log1p(mu * np.minimum(np.abs(y), 1)) / math.log1p(mu) * 127) / 127
    y = np.sign(q) * ((1 + mu) ** np.abs(q) - 1) / mu
    z = signal.resample_poly(y, 2, 1)
    return array.array("h", np.clip(np.round(z * 32768), -32768, 32767).astype(np.int16).tobytes())


def degrade(samples, truth, condition, seed):
    if condition == "clean":
        return samples
    if condition.startswith("noise"):
        return add_noise(samples, truth, float(condition[5:]), seed)
    if condition == "telephone":
        return telephone(samples)
    raise ValueError("unknown condition " + condition)


def detection(truth, hypothesis, seconds):
    """Frames of true speech found (tp), frames called speech that are not
    (fp), frames of speech missed (fn), 10 ms each, no collar."""
    total = int(round(seconds / FRAME))
    ref = frames_of(truth, total)
    hyp = frames_of(hypothesis, total)
    tp = sum(1 for r, h in zip(ref, hyp) if r is not None and h is not None)
    fp = sum(1 for r, h in zip(ref, hyp) if r is None and h is not None)
    fn = sum(1 for r, h in zip(ref, hyp) if r is not None and h is None)
    return tp, fp, fn


def prf(tp, fp, fn):
    p = tp / (tp + fp) if tp + fp else 0.0
    r = tp / (tp + fn) if tp + fn else 0.0
    return p, r, (2 * p * r / (p + r) if p + r else 0.0)


# ---------------------------------------------------------------- service

class Server:
    def __init__(self, tindrel, deps, vad=True, model_dir=None, log=None):
        """`vad` False: a model directory without the speech model; `model_dir`:
        this one instead; `log`: a file for the server's standard error."""
        self.tmp = tempfile.mkdtemp(prefix="diarize-bench.")
        port_file = os.path.join(self.tmp, "port")
        model_dir = model_dir or os.path.join(deps, "model")
        if not vad:
            # The speaker model alone: the service falls back on the gate.
            model_dir = os.path.join(self.tmp, "model")
            os.mkdir(model_dir)
            for name in os.listdir(os.path.join(deps, "model")):
                if name != "silero_vad.onnx":
                    os.symlink(os.path.abspath(os.path.join(deps, "model", name)), os.path.join(model_dir, name))
        env = dict(os.environ, SPEAKER_MODEL_DIR=model_dir,
                   SPEAKER_RUNTIME_DIR=os.path.join(deps, "runtime"))
        env.pop("SPEAKER_API_KEYS", None)
        self.log = open(log, "wb") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen([tindrel, "serve", "--local", "--port-file", port_file], env=env,
                                     stderr=self.log)
        for _ in range(600):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.05)
        self.base = "http://127.0.0.1:" + open(port_file).read()

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=body, headers={"Content-Type": "audio/wav"})
        with urllib.request.urlopen(req, timeout=3600) as r:
            return r.read()

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        if self.log is not subprocess.DEVNULL:
            self.log.close()


def wav_bytes(samples):
    body = samples.tobytes()
    return (b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(body)) + body)


def segments_of(answer):
    return [(s["start"], s["end"], s["speaker"]) for s in answer["segments"]]


# ---------------------------------------------------------------- report

# (condition, detector) -> (DER, share of counts right, speech F1)
RESULTS = {}
# The targets per condition: the most DER and the least share of counts right.
TARGETS = {"clean": (0.03, 0.90), "noise20": (0.08, 0.75), "telephone": (0.08, 0.75)}


def targets():
    print()
    print("targets (speakers estimated):")
    print("%-10s %-12s %8s %8s %8s   %s" % ("condition", "detector", "DER", "count", "F1", "target"))
    for (condition, detector), (d, c, f) in RESULTS.items():
        want = TARGETS.get(condition)
        verdict = ""
        if want:
            verdict = "DER <= %g %%, count >= %g %%: %s" % (
                100 * want[0], 100 * want[1], "met" if d <= want[0] and c >= want[1] else
                "missed by %s" % ", ".join(x for x in (
                    "%.2f points of DER" % (100 * (d - want[0])) if d > want[0] else "",
                    "%.1f points of count" % (100 * (want[1] - c)) if c < want[1] else "") if x))
        print("%-10s %-12s %7.2f%% %7.1f%% %8.3f   %s" % (condition, detector, 100 * d, 100 * c, f, verdict))

def summarise(rows):
    speech = sum(r["speech"] for r in rows)
    err = sum(r["missed"] + r["false_alarm"] + r["confusion"] for r in rows)
    near = sum(r["near_turn"] for r in rows)
    return {
        "der": err / speech if speech else 0.0,
        "missed": sum(r["missed"] for r in rows) / speech,
        "fa": sum(r["false_alarm"] for r in rows) / speech,
        "conf": sum(r["confusion"] for r in rows) / speech,
        "boundary": near / speech,
        "speaker": (err - near) / speech,
    }


def line(name, s, count=None):
    c = "" if count is None else "  count right %5.1f %%" % (100 * count)
    return ("%-22s DER %5.2f %%  (missed %4.2f, false alarm %4.2f, confusion %4.2f; "
            "near a turn %4.2f, elsewhere %4.2f)%s" %
            (name, 100 * s["der"], 100 * s["missed"], 100 * s["fa"], 100 * s["conf"],
             100 * s["boundary"], 100 * s["speaker"], c))


def turns_of(truth):
    return [truth[i][0] for i in range(1, len(truth))]


def conversations(args, corpus):
    rng = random.Random(args.seed)
    convs = []
    for i in range(args.conversations):
        speakers = 2 + i % 4
        seconds = rng.uniform(30, 300)
        samples, truth = conversation(corpus, rng, speakers, seconds, hard=i % 3 == 2)
        convs.append((samples, truth, speakers, i % 3 == 2))
    return convs


def quality(args, convs, condition, detector, server, workdir):
    est, given, est_hard, count_ok, det = [], [], [], 0, [0, 0, 0]
    files = []
    for i, (clean, truth, speakers, hard) in enumerate(convs):
        samples = degrade(clean, truth, condition, args.seed + i)
        seconds = len(samples) / RATE
        body = wav_bytes(samples)
        extra = "&" + args.query if args.query else ""
        a = json.loads(server.post("/v1/diarize?" + args.query, body))
        b = json.loads(server.post("/v1/diarize?speakers=%d%s" % (speakers, extra), body))
        r = der(truth, segments_of(a), seconds, turns=turns_of(truth))
        est.append(r)
        if hard:
            est_hard.append(r)
        given.append(der(truth, segments_of(b), seconds, turns=turns_of(truth)))
        count_ok += len(a["speakers"]) == speakers
        det = [x + y for x, y in zip(det, detection(truth, segments_of(a), seconds))]
        if args.verbose:
            print("  conv %2d: %d speakers%s, %5.1f s: DER %5.2f %% with %d found, %5.2f %% given" %
                  (i, speakers, " (hard)" if hard else "", seconds, 100 * r["der"], len(a["speakers"]),
                   100 * given[-1]["der"]), flush=True)
        if args.steps_tool and detector == "vad":
            path = os.path.join(workdir, "%s-c%02d.wav" % (condition, i))
            write_wav(path, samples)
            files.append((path, truth, speakers, seconds))
    p, r, f = prf(*det)
    RESULTS[(condition, detector)] = (summarise(est)["der"], count_ok / len(convs), f)
    print()
    print("%s, %s: %d conversations (%d hard); speech frames: precision %.3f recall %.3f F1 %.3f" %
          (condition, "Silero VAD" if detector == "vad" else "energy gate", len(convs), len(est_hard), p, r, f))
    print(line("speakers estimated", summarise(est), count_ok / len(convs)))
    print(line("  hard ones", summarise(est_hard)))
    print(line("speakers=N given", summarise(given)), flush=True)
    if args.steps_tool and files:
        steps(args, files)


def steps(args, files):
    out = subprocess.run([args.steps_tool, os.path.join(args.deps, "model"), os.path.join(args.deps, "runtime")] +
                         ["%s:%d" % (p, n) for p, _, n, _ in files], check=True, capture_output=True, text=True)
    by = {}
    truth = {p: (t, n, s) for p, t, n, s in files}
    for l in out.stdout.splitlines():
        r = json.loads(l)
        t, n, s = truth[r["file"]]
        segs = [(a, b, c) for a, b, c in r["segments"]]
        d = der(t, segs, s, turns=turns_of(t))
        d["count_ok"] = len({c for _, _, c in segs}) == n
        by.setdefault((r["steps"], r["given"]), []).append(d)
    print()
    print("library, step by step (each line to +turn test adds one step to the line above; +boundaries is")
    print("the count as it was before the turn test, and +mode test adds the optional mode test to it instead):")
    for (name, given), rows in by.items():
        if given:
            continue
        cnt = sum(r["count_ok"] for r in rows) / len(rows)
        print(line(name, summarise(rows), cnt))
    print("  with speakers=N given:")
    for (name, given), rows in by.items():
        if given:
            print(line(name, summarise(rows)))


def timing(args, corpus):
    rng = random.Random(args.seed + 1)
    longest = (67108864 - 44) // 2 / RATE
    lengths = [30, 120, 300, 600, 1200, longest]
    bodies = {n: wav_bytes(long_recording(corpus, rng, n)) for n in lengths}
    # The same without silence between turns: every second is speech, so
    # both routes run the model on the same windows and what is left is the
    # cost of finding the speech and clustering beside writing the windows out.
    lengths += ["%g, no pauses" % n for n in (30, 300, longest)]
    for n in (30, 300, longest):
        bodies["%g, no pauses" % n] = wav_bytes(long_recording(corpus, rng, n, (0, 0)))
    if args.lengths:
        lengths = [n for n in lengths if str(n).split(",")[0] in args.lengths.split(",")]
    seconds_of = lambda n: n if isinstance(n, (int, float)) else float(n.split(",")[0])
    embed_path = "/v1/embed?window=1.5&hop=0.75"
    print()
    print("time per request, window 1.5 s, hop 0.75 s: the server's CPU seconds (user + system, from")
    print("/proc) and the wall-clock seconds, median of %d alternating rounds; short bodies are sent" % args.rounds)
    print("several times a round, and the figures are per request. Diarization runs on a server with the")
    print("Silero model (VAD) and on one without it (energy gate); the VAD's cost is the difference.")
    print("Target: diarization, VAD included, at most 1.05 x the windowed embedding of the same audio.")
    print("%16s %9s %9s %7s %9s %7s %9s %9s %7s" % ("seconds", "embed cpu", "diar cpu", "ratio", "gate cpu", "ratio",
                                                  "embed s", "diar s", "ratio"))
    server = Server(args.tindrel, args.deps)
    gate = Server(args.tindrel, args.deps, vad=False)
    try:
        for n in lengths:
            reps = max(1, int(math.ceil(120 / seconds_of(n))))
            runs = ((server, embed_path), (server, "/v1/diarize"), (gate, "/v1/diarize"))
            cpu = {r: [] for r in runs}
            wall = {r: [] for r in runs}
            for _ in range(args.rounds):
                for r in runs:
                    srv, path = r
                    c0, t0 = srv.cpu_seconds(), time.perf_counter()
                    for _ in range(reps):
                        srv.post(path, bodies[n])
                    wall[r].append((time.perf_counter() - t0) / reps)
                    cpu[r].append((srv.cpu_seconds() - c0) / reps)
            ce, cd, cg = (statistics.median(cpu[r]) for r in runs)
            we, wd = statistics.median(wall[runs[0]]), statistics.median(wall[runs[1]])
            print("%16s %9.3f %9.3f %7.3f %9.3f %7.3f %9.3f %9.3f %7.3f" %
                  (n, ce, cd, cd / ce, cg, cg / ce, we, wd, wd / we), flush=True)
    finally:
        server.close()
        gate.close()
    print()
    print("memory: peak resident growth of a fresh server over one request, body size taken off (MiB):")
    print("%16s %10s %10s %10s" % ("seconds", "body", "embed", "diarize"))
    for n in lengths:
        grow = {}
        for path in (embed_path, "/v1/diarize"):
            s = Server(args.tindrel, args.deps)
            try:
                before = s.rss_kib()
                s.post(path, bodies[n])
                grow[path] = (s.peak_kib() - before) / 1024 - len(bodies[n]) / 2**20
            finally:
                s.close()
        print("%16s %10.1f %10.1f %10.1f" % (n, len(bodies[n]) / 2**20, grow[embed_path], grow["/v1/diarize"]),
              flush=True)


# ---------------------------------------------------------------- shapes

# The voices the stand-in was fitted on (scripts/make_voices.py) and the 18
# it never heard. Settings are chosen on the first; the second gives the
# final table and nothing else.
def voice_pool(deps, which):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
    import make_voices
    have = set(os.listdir(os.path.join(deps, "voices")))
    return sorted(v for v in make_voices.voices() if v in have and make_voices.voice_split(v) == which)


# name, generator settings, condition. Turns of 1-8 s, pauses of
# 0.2-1 s, 2-4 speakers, 30-60 s unless a shape says otherwise.
SHAPES = [
    ("3 voices, 25-45 s", dict(speakers=(3, 3), seconds=(25, 45)), "clean"),
    ("2 voices, 20 s", dict(speakers=(2, 2), seconds=(20, 20)), "clean"),
    ("4-6 speakers, 1-2 min", dict(speakers=(4, 6), seconds=(60, 120)), "clean"),
    ("no pauses (0-50 ms)", dict(gaps=(0, 0.05)), "clean"),
    ("pauses 0.5-1.5 s", dict(gaps=(0.5, 1.5)), "clean"),
    ("fast turns 0.5-1 s", dict(speakers=(2, 3), turns=(0.5, 1), gaps=(0, 0.3)), "clean"),
    ("long turns 8-15 s", dict(seconds=(60, 120), turns=(8, 15)), "clean"),
    ("one short 2 s turn", dict(speakers=(3, 3), short_turn=True), "clean"),
    ("10 % overlap", dict(overlap=0.10), "clean"),
    ("quiet (-40 dB)", dict(level=-40), "clean"),
    ("20 dB noise", dict(), "noise20"),
    ("telephone", dict(), "telephone"),
    ("room echo 0.5 s", dict(), "echo"),
    ("10-minute meeting, 4", dict(speakers=(4, 4), seconds=(600, 600), count=1), "clean"),
    ("30-minute meeting, 5", dict(speakers=(5, 5), seconds=(1800, 1800), count=1, long=True), "clean"),
]


def shaped(corpus, rng, pool, speakers, seconds, turns=(1, 8), gaps=(0.2, 1.0), overlap=0.0,
           short_turn=False, level=0):
    """(samples as int16 array, truth [(start, end, voice)]) of one conversation.
    short_turn: one more voice speaks once, for 2 s, in the middle.
    overlap: the share of speech time where two speak at once (a turn then
    starts before the one before it ends)."""
    import numpy as np
    voices = rng.sample(pool, speakers + (1 if short_turn else 0))
    short = voices.pop() if short_turn else None
    # Each turn's start probability of overlapping the one before, for the
    # share asked: an overlap lasts 0.5-1.5 s, a turn 1-8 s on average.
    p_overlap = min(1.0, overlap * sum(turns) / 2 / 1.0) if overlap else 0.0
    placed, t, prev, order = [], 0.0, None, voices[:]
    rng.shuffle(order)
    short_at = seconds / 2 if short else None
    while t < seconds or order:
        if short_at is not None and t >= short_at:
            voice, want = short, 2.0
            short_at = None
        else:
            voice = order.pop(0) if order else rng.choice([v for v in voices if v != prev])
            if voice == prev:
                voice = rng.choice([v for v in voices if v != prev])
            want = rng.uniform(*turns)
        first = corpus.speech(voice, rng.choice(HELDOUT_SENTENCES))
        turn = first[rng.randrange(len(first) // 2):]
        while len(turn) < want * RATE:
            turn += corpus.speech(voice, rng.choice(HELDOUT_SENTENCES))
        clip = trim(turn[:int(want * RATE)])
        length = len(clip) / RATE
        start = t
        if placed and rng.random() < p_overlap:
            _, prev_start, prev_end, _ = placed[-1]
            start = max(prev_start + 0.25, prev_end - min(rng.uniform(0.5, 1.5), (prev_end - prev_start) / 2, length / 2))
        placed.append((clip, start, start + length, voice))
        t = max(t, start + length + rng.uniform(*gaps))
        prev = voice
    total = int(max(end for _, _, end, _ in placed) * RATE) + RATE // 4
    y = np.zeros(total)
    for clip, start, _, _ in placed:
        a = int(round(start * RATE))
        y[a:a + len(clip)] += np.frombuffer(clip.tobytes(), dtype=np.int16)
    y *= 10 ** (level / 20)
    samples = array.array("h", np.clip(np.round(y), -32768, 32767).astype(np.int16).tobytes())
    truth = [(round(a, 3), round(b, 3), v) for _, a, b, v in placed]
    return samples, truth


def overlap_share(truth):
    """Seconds with two or more speakers over seconds of speech."""
    ev = sorted([(a, 1) for a, _, _ in truth] + [(b, -1) for _, b, _ in truth])
    active, last, both, speech = 0, 0.0, 0.0, 0.0
    for t, d in ev:
        if active >= 1:
            speech += t - last
        if active >= 2:
            both += t - last
        active += d
        last = t
    return both / speech if speech else 0.0


def shape_condition(samples, truth, condition, seed):
    if condition == "echo":
        import numpy as np
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
        import augment
        x = np.frombuffer(samples.tobytes(), dtype=np.int16) / 32768
        y = augment.clip(augment.reverberate(x, 0.5, np.random.default_rng(seed)))
        return array.array("h", np.round(y * 32768).clip(-32768, 32767).astype(np.int16).tobytes())
    return degrade(samples, truth, condition, seed)


def shape_set(args, corpus, pool, seed):
    """[(shape name, [(wav path, truth, speakers)])], made once and kept under
    args.cache (the same seed and voices give the same files)."""
    out = []
    for si, (name, gen, condition) in enumerate(SHAPES):
        if args.shapes != "all" and not any(w.strip().lower() in name.lower() for w in args.shapes.split(",")):
            continue
        gen = dict(gen)
        n = gen.pop("count", args.per_shape)
        if gen.pop("long", False) and not args.long:
            continue
        convs = []
        for i in range(n):
            key = "%s-%d-%d-%d" % (args.voices, seed, si, i)
            wav = os.path.join(args.cache, key + ".wav")
            meta = os.path.join(args.cache, key + ".json")
            if not os.path.exists(meta):
                rng = random.Random("%d/%d/%d" % (seed, si, i))
                lo, hi = gen.get("speakers", (2, 4))
                g = dict(gen, speakers=rng.randint(lo, hi), seconds=rng.uniform(*gen.get("seconds", (30, 60))))
                samples, truth = shaped(corpus, rng, pool, **g)
                samples = shape_condition(samples, truth, condition, seed * 1000 + si * 10 + i)
                write_wav(wav + ".tmp", samples)
                os.replace(wav + ".tmp", wav)
                with open(meta, "w") as f:
                    json.dump({"truth": truth, "seconds": len(samples) / RATE}, f)
            m = json.load(open(meta))
            truth = [tuple(x) for x in m["truth"]]
            convs.append((wav, truth, len({v for _, _, v in truth}), m["seconds"]))
        out.append((name, convs))
    return out


def answers_cache(args):
    """Answers already had, keyed by the program (path, size, time), the file
    and the query: a baseline's answers are worked out once."""
    path = os.path.join(args.cache, "answers.json")
    return path, (json.load(open(path)) if os.path.exists(path) else {})


def program_id(tindrel):
    st = os.stat(tindrel)
    return "%s:%d:%d" % (os.path.abspath(tindrel), st.st_size, st.st_mtime_ns)


def score_shape(server, convs, query="", cache=None, program=""):
    """(count right, DER estimated, DER given, short-turn speaker labelled)."""
    est, giv, right, labelled = [], [], 0, 0
    cache = {} if cache is None else cache

    def ask(path, body, wav):
        key = "%s|%s|%s" % (program, wav, path)
        if key not in cache:
            cache[key] = json.loads(server.post(path, body))
        return cache[key]

    for wav, truth, speakers, seconds in convs:
        body = open(wav, "rb").read()
        a = ask("/v1/diarize" + ("?" + query if query else ""), body, wav)
        b = ask("/v1/diarize?speakers=%d%s" % (speakers, "&" + query if query else ""), body, wav)
        r = der(truth, segments_of(a), seconds)
        est.append(r)
        giv.append(der(truth, segments_of(b), seconds))
        right += len(a["speakers"]) == speakers
        # The one voice with a single turn: some answer label maps to it.
        once = [v for v in {v for _, _, v in truth} if sum(1 for _, _, w in truth if w == v) == 1]
        if once and once[0] in r["mapping"].values():
            labelled += 1
    return right, summarise(est)["der"], summarise(giv)["der"], labelled


SHAPE_TARGETS = {
    "20 dB noise": (0.80, 0.08), "telephone": (0.80, 0.08), "room echo 0.5 s": (0.80, 0.08),
    "10 % overlap": (0.80, 0.15), "fast turns 0.5-1 s": (None, 0.12),
}


def shape_target(name):
    if name in SHAPE_TARGETS:
        return SHAPE_TARGETS[name]
    return (0.90, 0.03)


def shapes(args, corpus):
    which = "heldout" if args.voices == "heldout" else "train"
    pool = voice_pool(args.deps, which)
    os.makedirs(args.cache, exist_ok=True)
    sets = shape_set(args, corpus, pool, args.seed)
    print("Conversations by shape, %s voices (%d: %s%s), sentences s14-s19, seed %d, %d per shape." %
          ("HELD-OUT" if which == "heldout" else "training", len(pool), ", ".join(pool[:6]),
           ", ..." if len(pool) > 6 else "", args.seed, args.per_shape))
    if which == "heldout":
        print("Every setting was chosen on training voices' conversations (--voices train); the held-out")
        print("voices give this table and nothing else.")
    else:
        print("Training voices: the conversations settings are chosen on.")
    servers = [("after", Server(args.tindrel, args.deps), program_id(args.tindrel))]
    if args.baseline:
        servers.insert(0, ("before", Server(args.baseline, args.deps), program_id(args.baseline)))
    cache_path, cache = answers_cache(args)
    try:
        print()
        hdr = "%-24s %5s %6s" % ("shape", "convs", "ovl")
        for label, _, _ in servers:
            hdr += " | %-6s %6s %7s %7s %5s" % (label, "count", "DER", "given", "short")
        print(hdr + " | target (count, DER)")
        for name, convs in sets:
            ov = statistics.mean(overlap_share(t) for _, t, _, _ in convs)
            row = "%-24s %5d %5.1f%%" % (name, len(convs), 100 * ov)
            for label, srv, prog in servers:
                right, d, g, lab = score_shape(srv, convs, args.query, cache, prog)
                with open(cache_path + ".tmp", "w") as f:
                    json.dump(cache, f)
                os.replace(cache_path + ".tmp", cache_path)
                short = "%d/%d" % (lab, len(convs)) if "short" in name else "-"
                row += " | %-6s %3d/%-2d %6.2f%% %6.2f%% %5s" % ("", right, len(convs), 100 * d, 100 * g, short)
            c, dt = shape_target(name)
            if "short" in name:
                row += " | labelled >= 4 of 6"
            elif "fast" in name:
                row += " | DER <= %g %%" % (100 * dt)
            else:
                row += " | >= %g %%, <= %g %%" % (100 * c, 100 * dt)
            print(row, flush=True)
    finally:
        for _, srv, _ in servers:
            srv.close()


def tune(args, corpus):
    """Each clustering setting of args.tune ('split,fa,fb,loop/...') over the
    shape set of the TRAINING voices, through bench/diarize_steps (the
    library, the service's steps), count estimated: per setting, the count
    right and DER of each shape and in all. Settings are chosen here."""
    if args.voices != "train":
        raise SystemExit("diarize.py: --tune runs on training voices only")
    pool = voice_pool(args.deps, "train")
    os.makedirs(args.cache, exist_ok=True)
    sets = shape_set(args, corpus, pool, args.seed)
    files = [(name, wav, truth, n, sec) for name, convs in sets for wav, truth, n, sec in convs]
    cmd = [args.steps_tool, "--estimated", "--only", "+boundaries", "--vbx", args.tune]
    if args.calibration:
        cmd += ["--calibration", args.calibration]
    out = subprocess.run(cmd + [os.path.join(args.deps, "model"), os.path.join(args.deps, "runtime")] +
                         ["%s:%d" % (w, n) for _, w, _, n, _ in files], check=True, capture_output=True, text=True)
    by_file = {w: (name, t, n, sec) for name, w, t, n, sec in files}
    table = {}
    for l in out.stdout.splitlines():
        r = json.loads(l)
        name, t, n, sec = by_file[r["file"]]
        segs = [(a, b, c) for a, b, c in r["segments"]]
        d = der(t, segs, sec)
        once = [v for v in {v for _, _, v in t} if sum(1 for _, _, w in t if w == v) == 1]
        d["ok"] = len({c for _, _, c in segs}) == n
        d["short"] = bool(once and once[0] in d["mapping"].values())
        table.setdefault(r["vbx"], {}).setdefault(name, []).append(d)
    names = [n for n, _ in sets]
    print("training voices; per setting (split,fa,fb,loop): count right / DER per shape, then all")
    print("%-22s " % "setting" + " ".join("%-13s" % n[:13] for n in names) + "  all")
    for setting, rows in table.items():
        cells, allr = [], []
        for n in names:
            rs = rows.get(n, [])
            allr += rs
            cells.append("%2d/%-2d %5.1f%%" % (sum(r["ok"] for r in rs), len(rs), 100 * summarise(rs)["der"]))
        print("%-22s " % setting + " ".join("%-13s" % c for c in cells) +
              "  %3d/%-3d %5.2f%%" % (sum(r["ok"] for r in allr), len(allr), 100 * summarise(allr)["der"]), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("--tindrel", default=os.path.join(root, "build", "tindrel"))
    ap.add_argument("--deps", default=os.path.join(root, ".deps"))
    ap.add_argument("--conversations", type=int, default=40)
    ap.add_argument("--seed", type=int, default=16)
    ap.add_argument("--steps-tool", default="")
    ap.add_argument("--query", default="", help="more query parameters for /v1/diarize, e.g. window=2&hop=1")
    ap.add_argument("--timing", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lengths", default="", help="comma-separated seconds of the timing rows to run "
                    "(30, 120, 300, 600, 1200, 2097.15; a length's rows with and without pauses)")
    ap.add_argument("--conditions", default="clean,noise20,telephone",
                    help="comma-separated: clean, noise20, noise10, telephone")
    ap.add_argument("--detectors", default="vad,gate", help="comma-separated: vad, gate")
    ap.add_argument("--verbose", action="store_true", help="a line per conversation")
    ap.add_argument("--shapes", default="", help="the shape table instead: 'all' or comma-separated name parts")
    ap.add_argument("--voices", default="train", help="shape table voices: train (choose settings) or heldout")
    ap.add_argument("--per-shape", type=int, default=6)
    ap.add_argument("--long", action="store_true", help="the shape table's 30-minute meeting too")
    ap.add_argument("--baseline", default="", help="a second tindrel for the 'before' columns")
    ap.add_argument("--cache", default="/tmp/tindrel-diarize-shapes", help="generated conversations kept here")
    ap.add_argument("--tune", default="", help="clustering settings to try on training voices' shapes, "
                    "'split,fa,fb,loop/...' (needs --steps-tool)")
    ap.add_argument("--calibration", default="", help="with --tune: 'same,different' instead of the model's")
    args = ap.parse_args()
    corpus = Corpus(args.deps)
    if args.tune:
        args.shapes = args.shapes or "all"
        tune(args, corpus)
        return 0
    if args.shapes:
        shapes(args, corpus)
        return 0
    if args.conversations:
        convs = conversations(args, corpus)
        for detector in args.detectors.split(","):
            server = Server(args.tindrel, args.deps, vad=detector == "vad")
            with tempfile.TemporaryDirectory(prefix="diarize-bench.") as workdir:
                try:
                    for condition in args.conditions.split(","):
                        quality(args, convs, condition, detector, server, workdir)
                finally:
                    server.close()
        targets()
    if args.timing:
        timing(args, corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
