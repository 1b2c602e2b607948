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
                   of the corpus (all 17), the normalised mean of that
                   voice's embeddings of sentences s00-s13; the share of
                   clips whose own voice comes first
  thr@FA1%         the lowest cosine threshold at which at most 1 % of the
                   different-voice pairs are accepted, and the share of
                   same-voice pairs then rejected

Usage: bench/voices.py [--tindrel build/tindrel] [--deps .deps]
                       [--model NAME=DIR ...]
The default models are the stand-in fitted at set-up (.deps/model) and the
fixed-matrix model it replaced (.deps/model-fixed), side by side.
"""
import argparse
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ENROL_SENTENCES = range(0, 14)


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
    best = None
    for t in sorted(set(same) | set(diff), reverse=True):
        far = sum(s >= t for s in diff) / len(diff)
        frr = sum(s < t for s in same) / len(same)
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
            msg = self.log.read()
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
            return self._post("/v1/embed", f.read(), "audio/wav")["embedding"]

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
    return figures


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--tindrel", default=os.path.join(root, "build", "tindrel"))
    ap.add_argument("--deps", default=os.path.join(root, ".deps"))
    ap.add_argument("--model", action="append", metavar="NAME=DIR",
                    help="a model directory to judge (repeatable)")
    args = ap.parse_args()
    models = args.model or [f"stand-in={args.deps}/model", f"fixed-matrix={args.deps}/model-fixed"]
    rows = read_corpus(os.path.join(args.deps, "voices"))
    runtime = os.path.join(args.deps, "runtime")
    results = []
    for m in models:
        name, _, path = m.partition("=")
        results.append((name, measure(args.tindrel, path, runtime, rows)))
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
