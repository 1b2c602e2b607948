#!/usr/bin/python3
"""How well a speaker model tells the synthetic voices apart, measured
through the real program: every clip of the voice corpus (.deps/voices, see
scripts/make_voices.py) is embedded by `tindrel serve` over HTTP, and each
model is judged on two groups of clips it was never fitted on:

  held-out sentences   the training voices' sentences s14-s19
  held-out voices      the held-out voices' sentences s14-s19

For each group:
  EER, threshold   equal error rate over every same-voice and different-voice
                   pair of the group's clips, and the cosine at that point
  EER 1.5 s        the same over 1.5 s windows (hop 0.75 s) of those clips,
                   embedded by /v1/embed?window=1.5
  top-1            closed-set identification: each clip ranked by /v1/score
                   in candidates mode against one enrolment vector per voice
                   of the corpus (all 74), the normalised mean of that
                   voice's embeddings of sentences s00-s13; the share of
                   clips whose own voice comes first
  thr@FA1%         the lowest cosine threshold at which at most 1 % of the
                   different-voice pairs are accepted, and the share of
                   same-voice pairs then rejected

Then, on the held-out voices' sentences s14-s19, each degraded as in
CONDITIONS (scripts/augment.py; seeded, the same on every run) and sent as
16-bit WAV:

  cos orig         mean cosine of each degraded clip with its clean original
  top-1            the degraded clip ranked against the clean enrolment
                   vectors of every corpus voice, as above
  EER              equal error rate over every pair of a clean clip and a
                   degraded one (not the clip with its own copy), and its
                   threshold

And last, when Debian's pocketsphinx-testdata is installed, real speech:
the clips of two real readers, every pair scored, against the threshold of
the held-out voices' EER (clean).

Usage: bench/voices.py [--tindrel build/tindrel] [--deps .deps]
                       [--model NAME=DIR ...]
The default models are the stand-in fitted at set-up (.deps/model), the
first stand-in (.deps/model-plain: all frames, no degraded copies, 13
voices; scripts/train_voice_model.py --plain) and the fixed-matrix model
(.deps/model-fixed), side by side.
"""
import argparse
import bisect
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
import augment  # noqa: E402

ENROL_SENTENCES = range(0, 14)
CONDITIONS = augment.CONDITIONS
SEED = 22
# Real readers (Debian's pocketsphinx-testdata): reader -> clips.
REAL_SPEECH = "/usr/share/pocketsphinx/test/data"
REAL_READERS = {"librivox": "librivox/sense_and_sensibility_01_austen_64kb-0{}.wav",
                "cards": "cards/00{}.wav"}
REAL_CLIPS = {"librivox": ("870", "880", "890", "920", "930"), "cards": ("1", "2", "3", "4", "5")}


def degrade(samples: np.ndarray, condition: str, rng: np.random.Generator) -> np.ndarray:
    """samples (float, [-1, 1]) under one of CONDITIONS."""
    return augment.condition(samples, condition, rng)


def read_samples(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float64) / 32768


def wav_body(samples: np.ndarray) -> bytes:
    pcm = np.round(np.clip(samples, -1, 32767 / 32768) * 32768).astype("<i2").tobytes()
    head = (b"RIFF" + (36 + len(pcm)).to_bytes(4, "little") + b"WAVEfmt " +
            (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") +
            (16000).to_bytes(4, "little") + (32000).to_bytes(4, "little") +
            (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" +
            len(pcm).to_bytes(4, "little"))
    return head + pcm


def eer(same: list[float], diff: list[float]) -> tuple[float, float]:
    """Equal error rate (a fraction) and its threshold.

    A pair is accepted when its score is at least the threshold. Every
    distinct score is tried as the threshold; at each, the false-accept rate
    is the share of `diff` accepted and the false-reject rate the share of
    `same` rejected. The answer is the threshold where the two are closest
    (the highest such threshold on a tie) and the mean of the two rates
    there.
    """
    if not same or not diff:
        raise ValueError("eer needs same and different pairs")
    # Counts by bisection in sorted copies: the same counts as a scan of
    # every pair at every threshold, in n log n rather than n squared.
    ss, sd = sorted(same), sorted(diff)
    best = None
    for t in sorted(set(same) | set(diff), reverse=True):
        far = (len(sd) - bisect.bisect_left(sd, t)) / len(diff)
        frr = bisect.bisect_left(ss, t) / len(same)
        gap = abs(far - frr)
        if best is None or gap < best[0]:
            best = (gap, (far + frr) / 2, t)
    return best[1], best[2]


def threshold_at_far(same: list[float], diff: list[float], far: float) -> tuple[float, float]:
    """The lowest threshold that accepts at most `far` of `diff`, and the
    false-reject rate of `same` there."""
    allowed = math.floor(far * len(diff) + 1e-9)  # different-voice pairs let in
    if allowed >= len(diff):
        t = min(same + diff)
    else:
        # Just above the (allowed+1)-th highest different-voice score: the
        # lowest score above it, or nothing at all (infinity).
        limit = sorted(diff, reverse=True)[allowed]
        t = min([s for s in same + diff if s > limit], default=math.inf)
    frr = sum(s < t for s in same) / len(same)
    return t, frr


def cosine(a: list[float], b: list[float]) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def unit(v: list[float]) -> list[float]:
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def pair_scores(items: list[tuple[str, list[float]]]) -> tuple[list[float], list[float]]:
    """Cosines of every pair: (same-voice, different-voice)."""
    unit_items = [(voice, unit(v)) for voice, v in items]
    same, diff = [], []
    for i, (vi, a) in enumerate(unit_items):
        for vj, b in unit_items[i + 1:]:
            (same if vi == vj else diff).append(sum(x * y for x, y in zip(a, b)))
    return same, diff


def read_corpus(corpus: str) -> list[dict]:
    rows = []
    with open(os.path.join(corpus, "voices.tsv")) as f:
        for line in f:
            voice, n, rel, vsplit, ssplit = line.rstrip("\n").split("\t")
            rows.append({"voice": voice, "n": int(n), "path": os.path.join(corpus, rel),
                         "voice_split": vsplit, "sentence_split": ssplit})
    return sorted(rows, key=lambda r: (r["voice"], r["n"]))


class Service:
    """`tindrel serve --local` with a model, for as long as the `with` lasts."""

    def __init__(self, tindrel: str, model_dir: str, runtime_dir: str):
        self.tmp = tempfile.TemporaryDirectory()
        port_file = os.path.join(self.tmp.name, "port")
        env = dict(os.environ, SPEAKER_MODEL_DIR=model_dir, SPEAKER_RUNTIME_DIR=runtime_dir)
        self.log = open(os.path.join(self.tmp.name, "serve.log"), "w+")
        self.proc = subprocess.Popen([tindrel, "serve", "--local", "--port-file", port_file],
                                     env=env, stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(300):
            if os.path.exists(port_file) and os.path.getsize(port_file):
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        else:
            self.close()
            raise RuntimeError("tindrel serve wrote no port file")
        if self.proc.poll() is not None:
            self.log.seek(0)
            msg = self.log.read().strip()
            self.close()
            raise RuntimeError(f"tindrel serve stopped: {msg}")
        with open(port_file) as f:
            self.base = f"http://127.0.0.1:{f.read().strip()}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.log.close()
        self.tmp.cleanup()

    def _post(self, path: str, body: bytes, content_type: str) -> dict:
        req = urllib.request.Request(self.base + path, data=body,
                                     headers={"Content-Type": content_type})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def embed(self, wav: str) -> list[float]:
        with open(wav, "rb") as f:
            return self.embed_body(f.read())

    def embed_body(self, body: bytes) -> list[float]:
        return self._post("/v1/embed", body, "audio/wav")["embedding"]

    def embed_windows(self, wav: str, window: float, hop: float) -> list[list[float]]:
        with open(wav, "rb") as f:
            out = self._post(f"/v1/embed?window={window}&hop={hop}&min_len={window}",
                             f.read(), "audio/wav")
        return [w["embedding"] for w in out["windows"]]

    def rank(self, embedding: list[float], candidates: dict[str, list[float]]) -> list[str]:
        body = json.dumps({"embedding": embedding, "candidates": candidates}).encode()
        return [s["name"] for s in self._post("/v1/score", body, "application/json")["scores"]]


def enrolment(rows: list[dict], vectors: dict[str, list[float]]) -> dict[str, list[float]]:
    """One vector per voice: the normalised mean of its enrolment clips' unit vectors."""
    sums: dict[str, list[float]] = {}
    for r in rows:
        if r["n"] in ENROL_SENTENCES:
            v = unit(vectors[r["path"]])
            acc = sums.setdefault(r["voice"], [0.0] * len(v))
            for i, x in enumerate(v):
                acc[i] += x
    return {voice: unit(acc) for voice, acc in sums.items()}


def identify(svc: Service, rows: list[dict], vectors: dict[str, list[float]],
             tests: list[dict]) -> list[tuple[dict, list[str]]]:
    """Each test clip with the corpus voices ranked for it, best first."""
    enrolled = enrolment(rows, vectors)
    return [(r, svc.rank(vectors[r["path"]], enrolled)) for r in tests]


GROUPS = (("held-out sentences", "train"), ("held-out voices", "heldout"))


def degraded_figures(svc: Service, rows: list[dict], vectors: dict[str, list[float]]) -> dict:
    """Per condition: cos orig, top-1 and EER of the held-out voices'
    held-out sentences (see the top of this file)."""
    tests = [r for r in rows if r["voice_split"] == "heldout" and r["sentence_split"] == "heldout"]
    enrolled = enrolment(rows, vectors)
    clean = [unit(vectors[r["path"]]) for r in tests]
    rng = np.random.default_rng(SEED)
    figures = {}
    for condition in CONDITIONS:
        got = [unit(svc.embed_body(wav_body(degrade(read_samples(r["path"]), condition, rng))))
               for r in tests]
        same, diff = [], []
        for i, (ri, a) in enumerate(zip(tests, clean)):
            for j, (rj, b) in enumerate(zip(tests, got)):
                if i != j:
                    (same if ri["voice"] == rj["voice"] else diff).append(sum(x * y for x, y in zip(a, b)))
        e, t = eer(same, diff)
        top1 = sum(r["voice"] == svc.rank(g, enrolled)[0] for r, g in zip(tests, got)) / len(tests)
        cos = sum(sum(x * y for x, y in zip(a, b)) for a, b in zip(clean, got)) / len(tests)
        figures[condition] = {"clips": len(tests), "cos": cos, "top1": top1, "eer": e, "threshold": t}
    return figures


def real_speech(svc: Service) -> dict | None:
    """Cosines of every pair of real readers' clips: (same reader, different
    readers), or None when the recordings are not installed."""
    items = []
    for reader, pattern in REAL_READERS.items():
        for n in REAL_CLIPS[reader]:
            path = os.path.join(REAL_SPEECH, pattern.format(n))
            if not os.path.exists(path):
                return None
            items.append((reader, svc.embed(path)))
    same, diff = pair_scores(items)
    return {"same": same, "diff": diff}


def measure(tindrel: str, model_dir: str, runtime_dir: str, rows: list[dict]) -> dict:
    figures = {}
    with Service(tindrel, model_dir, runtime_dir) as svc:
        vectors = {r["path"]: svc.embed(r["path"]) for r in rows}
        for name, vsplit in GROUPS:
            tests = [r for r in rows
                     if r["voice_split"] == vsplit and r["sentence_split"] == "heldout"]
            same, diff = pair_scores([(r["voice"], vectors[r["path"]]) for r in tests])
            e, t = eer(same, diff)
            t1, frr1 = threshold_at_far(same, diff, 0.01)
            wins = [(r["voice"], v) for r in tests for v in svc.embed_windows(r["path"], 1.5, 0.75)]
            we, wt = eer(*pair_scores(wins))
            ranked = identify(svc, rows, vectors, tests)
            top1 = sum(r["voice"] == names[0] for r, names in ranked) / len(ranked)
            figures[name] = {"clips": len(tests), "pairs": len(same) + len(diff), "eer": e,
                             "threshold": t, "thr_far1": t1, "frr_far1": frr1,
                             "windows": len(wins), "win_eer": we, "win_threshold": wt,
                             "top1": top1, "candidates": len(set(r["voice"] for r in rows))}
        figures["degraded"] = degraded_figures(svc, rows, vectors)
        figures["real"] = real_speech(svc)
    return figures


# Per condition: (least mean cosine with the original, least top-1, most EER).
TARGETS = {"clean": (None, 0.99, 0.01), "-20 dB": (0.99, 0.95, 0.05), "noise 20 dB SNR": (None, 0.95, 0.05),
           "telephone": (None, 0.95, 0.05), "reverb 0.5 s": (None, 0.95, 0.05)}


def target_verdict(condition: str, f: dict) -> str:
    """The condition's targets, then "met" or what is missed and by how much."""
    cos, top1, most_eer = TARGETS[condition]
    want = ([f"cos >= {cos:.2f}"] if cos is not None else []) + [f"top-1 >= {100 * top1:.0f}%",
                                                               f"EER <= {100 * most_eer:.0f}%"]
    missed = []
    if cos is not None and f["cos"] < cos:
        missed.append(f"cos by {cos - f['cos']:.4f}")
    if f["top1"] < top1:
        missed.append(f"top-1 by {100 * (top1 - f['top1']):.1f} points")
    if f["eer"] > most_eer:
        missed.append(f"EER by {100 * (f['eer'] - most_eer):.2f} points")
    return ", ".join(want) + (": missed, " + ", ".join(missed) if missed else ": met")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--tindrel", default=os.path.join(root, "build", "tindrel"))
    ap.add_argument("--deps", default=os.path.join(root, ".deps"))
    ap.add_argument("--model", action="append", metavar="NAME=DIR",
                    help="a model directory to judge (repeatable)")
    args = ap.parse_args()
    models = args.model or [f"stand-in={args.deps}/model", f"first={args.deps}/model-plain",
                            f"fixed-matrix={args.deps}/model-fixed"]
    named = [m.partition("=") for m in models]
    for m, (name, sep, path) in zip(models, named):
        if not sep or not name or not path:
            print(f"voices.py: --model wants NAME=DIR, not {m!r}", file=sys.stderr)
            return 2
    runtime = os.path.join(args.deps, "runtime")
    results = []
    try:
        rows = read_corpus(os.path.join(args.deps, "voices"))
        for name, _, path in named:
            results.append((name, measure(args.tindrel, path, runtime, rows)))
    except urllib.error.HTTPError as e:
        print(f"voices.py: {e.url}: {e.code} {e.read().decode(errors='replace')}", file=sys.stderr)
        return 1
    except (OSError, RuntimeError) as e:
        print(f"voices.py: {e} (scripts/setup.sh makes the corpus and models; "
              "scripts/build.sh the program)", file=sys.stderr)
        return 1
    for group, _ in GROUPS:
        f0 = results[0][1][group]
        print(f"{group}: {f0['clips']} clips, {f0['pairs']} pairs, {f0['windows']} windows of 1.5 s, "
              f"ranked against {f0['candidates']} voices")
        print(f"  {'model':<14} {'EER':>7} {'threshold':>9} {'EER 1.5 s':>9} {'threshold':>9} "
              f"{'top-1':>7} {'thr@FA1%':>8} {'FR@FA1%':>8}")
        for name, fig in results:
            f = fig[group]
            print(f"  {name:<14} {100 * f['eer']:6.2f}% {f['threshold']:9.4f} {100 * f['win_eer']:8.2f}% "
                  f"{f['win_threshold']:9.4f} {100 * f['top1']:6.1f}% {f['thr_far1']:8.4f} "
                  f"{100 * f['frr_far1']:7.2f}%")
    d0 = results[0][1]["degraded"]["clean"]
    print(f"held-out voices, clean-enrolled, degraded test: {d0['clips']} clips per condition, "
          f"targets for the first model")
    print(f"  {'condition':<16} {'model':<14} {'cos orig':>8} {'top-1':>7} {'EER':>7} {'threshold':>9}  target")
    for condition in CONDITIONS:
        for k, (name, fig) in enumerate(results):
            f = fig["degraded"][condition]
            verdict = "  " + target_verdict(condition, f) if k == 0 else ""
            print(f"  {condition:<16} {name:<14} {f['cos']:8.4f} {100 * f['top1']:6.1f}% "
                  f"{100 * f['eer']:6.2f}% {f['threshold']:9.4f}{verdict}")
    if results[0][1]["real"] is not None:
        print("real speech (pocketsphinx-testdata, 2 readers x 5 clips), against each model's "
              "held-out-voice EER threshold")
        print(f"  {'model':<14} {'threshold':>9} {'same reader':>24} {'different readers':>24}")
        for name, fig in results:
            r, t = fig["real"], fig["held-out voices"]["threshold"]
            same = (f"{min(r['same']):.3f}-{max(r['same']):.3f}, "
                    f"{sum(s >= t for s in r['same'])}/{len(r['same'])} above")
            diff = (f"{min(r['diff']):.3f}-{max(r['diff']):.3f}, "
                    f"{sum(s < t for s in r['diff'])}/{len(r['diff'])} below")
            print(f"  {name:<14} {t:9.4f} {same:>24} {diff:>24}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
