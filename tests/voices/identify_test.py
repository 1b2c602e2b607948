#!/usr/bin/python3
"""The stand-in model, through the real program and library, names the
right voice for clips it was never fitted on.

Every clip of the voice corpus is embedded by `tindrel serve`; each voice is
enrolled from its sentences s00-s13 (one vector: the normalised mean); each
held-out sentence (s14-s19) of every voice, held-out voices included, is
ranked by /v1/score against all the enrolled voices, and its own voice must
come first: for every clip of the held-out voices, and for all but 1 % of
the rest (the corpus holds near twins among espeak-ng's variants, iven and
iven3 say, which the stand-in was fitted on as two voices). Wrong features
(sample scale, rate), a wrong model or wrong scoring all break that, as
the fixed-matrix model shows: run through the same check, it names the
wrong voice for most clips.

  python3 tests/voices/identify_test.py --tindrel build/tindrel --deps .deps
"""
import argparse
import importlib.util
import os
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("voices", os.path.join(ROOT, "bench", "voices.py"))
voices = importlib.util.module_from_spec(spec)
spec.loader.exec_module(voices)
TINDREL = os.path.join(ROOT, "build", "tindrel")
DEPS = os.path.join(ROOT, ".deps")


def judge(model_dir: str) -> dict:
    """The held-out clips whose own voice is not ranked first (with the voice
    that was), and the mean cosine of same-voice and of different-voice
    pairs of held-out clips."""
    rows = voices.read_corpus(os.path.join(DEPS, "voices"))
    with voices.Service(TINDREL, model_dir, os.path.join(DEPS, "runtime")) as svc:
        vectors = {r["path"]: svc.embed(r["path"]) for r in rows}
        tests = [r for r in rows if r["sentence_split"] == "heldout"]
        ranked = voices.identify(svc, rows, vectors, tests)
    same, diff = voices.pair_scores([(r["voice"], vectors[r["path"]]) for r in tests])
    wrong = [(r, names[0]) for r, names in ranked if names[0] != r["voice"]]
    return {"misnamed": [f"{os.path.relpath(r['path'], DEPS)}: {first} first" for r, first in wrong],
            "misnamed_heldout": [r["path"] for r, _ in wrong if r["voice_split"] == "heldout"],
            "clips": len(ranked), "same": sum(same) / len(same), "diff": sum(diff) / len(diff)}


class Identify(unittest.TestCase):
    def test_corpus_is_there(self):
        rows = voices.read_corpus(os.path.join(DEPS, "voices"))
        held_out_voices = {r["voice"] for r in rows if r["voice_split"] == "heldout"}
        self.assertGreaterEqual(len({r["voice"] for r in rows}), 16)
        self.assertGreaterEqual(len(held_out_voices), 2)

    def test_stand_in_names_every_held_out_clip(self):
        got = judge(os.path.join(DEPS, "model"))
        self.assertEqual(got["misnamed_heldout"], [])
        self.assertLessEqual(len(got["misnamed"]), 0.01 * got["clips"], got["misnamed"])
        # Ranking alone would pass features that are wrong the same way for
        # every clip (samples not scaled to [-1, 1], say): the scores would
        # then all crowd near 1. The model centres and whitens the features
        # it was fitted on, so the same voice scores near 1 and different
        # voices near 0.
        self.assertGreater(got["same"], 0.9, got)
        self.assertLess(got["diff"], 0.3, got)

    def test_check_catches_a_model_that_cannot_tell_voices_apart(self):
        got = judge(os.path.join(DEPS, "model-fixed"))
        self.assertGreater(len(got["misnamed"]), 50, got["misnamed"])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--tindrel", default=TINDREL)
    ap.add_argument("--deps", default=DEPS)
    args, rest = ap.parse_known_args()
    TINDREL, DEPS = os.path.abspath(args.tindrel), os.path.abspath(args.deps)
    unittest.main(argv=[sys.argv[0]] + rest)
