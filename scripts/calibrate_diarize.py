#!/usr/bin/python3
"""The score calibration diarization needs for a model: the mean cosine of
two windows of one speaker ("same") and of two speakers ("different"), the
windows as long as diarization's (1.5 s, no overlap), measured through a
real `tindrel serve` on labelled recordings.

The recordings: a folder with one folder per speaker, each holding 16 kHz
mono WAV files of that speaker alone (at least two speakers, ideally many,
and audio like the audio to be diarized). With the synthetic corpus
(.deps/voices), the default takes only the training voices (the ones the
stand-in was fitted on, scripts/make_voices.py) and their sentences s14-s19,
so no held-out voice enters.

Prints one JSON object, the file to put in the model directory as
diarize_calibration.json:
  {"same": 0.69, "different": 0.08, "windows": 1234, "speakers": 59}

Usage: scripts/calibrate_diarize.py [--tindrel build/tindrel] [--deps .deps]
         [--model-dir DIR] [--voices DIR] [--all-voices] [--window 1.5]
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import make_voices  # noqa: E402


def serve(tindrel, model_dir, runtime_dir):
    tmp = tempfile.mkdtemp(prefix="calibrate.")
    port_file = os.path.join(tmp, "port")
    env = dict(os.environ, SPEAKER_MODEL_DIR=model_dir, SPEAKER_RUNTIME_DIR=runtime_dir)
    env.pop("SPEAKER_API_KEYS", None)
    proc = subprocess.Popen([tindrel, "serve", "--local", "--port-file", port_file], env=env,
                            stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(port_file) and open(port_file).read():
            break
        time.sleep(0.05)
    return proc, "http://127.0.0.1:" + open(port_file).read()


def windows(base, path, window):
    with open(path, "rb") as f:
        body = f.read()
    url = "%s/v1/embed?window=%g&hop=%g&min_rms=0" % (base, window, window)
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "audio/wav"})
    with urllib.request.urlopen(req, timeout=600) as r:
        answer = json.loads(r.read())
    return [w["embedding"] for w in answer.get("windows", []) if w["end"] - w["start"] >= window - 0.01]


def main():
    root = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tindrel", default=os.path.join(root, "build", "tindrel"))
    ap.add_argument("--deps", default=os.path.join(root, ".deps"))
    ap.add_argument("--model-dir", default="")
    ap.add_argument("--voices", default="", help="one folder per speaker (default: the corpus's training voices)")
    ap.add_argument("--all-voices", action="store_true", help="every speaker folder and file of --voices")
    ap.add_argument("--window", type=float, default=1.5)
    ap.add_argument("--pairs", type=int, default=200000, help="at most this many pairs of each kind")
    args = ap.parse_args()
    import numpy as np
    voices_dir = args.voices or os.path.join(args.deps, "voices")
    corpus = not args.voices and not args.all_voices
    proc, base = serve(args.tindrel, args.model_dir or os.path.join(args.deps, "model"),
                       os.path.join(args.deps, "runtime"))
    try:
        vecs, who = [], []
        for speaker in sorted(os.listdir(voices_dir)):
            folder = os.path.join(voices_dir, speaker)
            if not os.path.isdir(folder) or (corpus and make_voices.voice_split(speaker) != "train"):
                continue
            for name in sorted(os.listdir(folder)):
                if not name.endswith(".wav"):
                    continue
                if corpus and make_voices.sentence_split(int(name[1:3])) != "heldout":
                    continue
                for v in windows(base, os.path.join(folder, name), args.window):
                    vecs.append(v)
                    who.append(speaker)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    x = np.asarray(vecs, dtype=np.float64)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    labels = np.asarray([sorted(set(who)).index(w) for w in who])
    cos = x @ x.T
    i, j = np.triu_indices(len(x), 1)
    same = labels[i] == labels[j]
    rng = random.Random(1)
    s, d = cos[i[same], j[same]], cos[i[~same], j[~same]]
    if len(s) > args.pairs:
        s = np.asarray(rng.sample(list(s), args.pairs))
    if len(d) > args.pairs:
        d = np.asarray(rng.sample(list(d), args.pairs))
    print(json.dumps({"same": round(float(s.mean()), 4), "different": round(float(d.mean()), 4),
                      "windows": len(x), "speakers": len(set(who))}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
