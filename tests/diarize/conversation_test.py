#!/usr/bin/python3
"""One real conversation through the real program, library and stand-in
model: three held-out voices of the corpus take seven turns of held-out
sentences with half a second of silence between turns, and POST
/v1/diarize must find three speakers, one run of segments per turn, the
same speaker for every turn of one voice, and every run's ends within one
window (1.5 s) of the truth; with speakers=3, the same.

  /usr/bin/python3 tests/diarize/conversation_test.py --tindrel build/tindrel --deps .deps
"""
import argparse
import array
import importlib.util
import json
import os
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("diarize", os.path.join(ROOT, "bench", "diarize.py"))
diarize = importlib.util.module_from_spec(spec)
spec.loader.exec_module(diarize)
TINDREL = os.path.join(ROOT, "build", "tindrel")
DEPS = os.path.join(ROOT, ".deps")

# (voice, held-out sentence) per turn; espeak-m8 and festival-pc are two men.
TURNS = [("espeak-m8", 14), ("festival-pc", 15), ("espeak-linda", 16), ("espeak-m8", 17),
         ("espeak-linda", 18), ("festival-pc", 19), ("espeak-m8", 15)]
WINDOW = 1.5


def conversation():
    corpus = diarize.Corpus(DEPS)
    samples, truth = array.array("h"), []
    for voice, sentence in TURNS:
        start = len(samples)
        samples += corpus.speech(voice, sentence)
        truth.append((start / diarize.RATE, len(samples) / diarize.RATE, voice))
        samples += array.array("h", bytes(2 * diarize.RATE // 2))
    return samples, truth


class Conversation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        samples, cls.truth = conversation()
        server = diarize.Server(TINDREL, DEPS)
        try:
            body = diarize.wav_bytes(samples)
            cls.answers = {q: json.loads(server.post("/v1/diarize" + q, body)) for q in ("", "?speakers=3")}
        finally:
            server.close()

    def test_turns_found(self):
        for query, answer in self.answers.items():
            with self.subTest(query or "estimated"):
                self.assertEqual([s["speaker"] for s in answer["speakers"]], ["S1", "S2", "S3"])
                # A pause inside a turn splits its segment; the turn is the
                # run of one speaker's segments.
                got = []
                for seg in answer["segments"]:
                    if got and got[-1]["speaker"] == seg["speaker"]:
                        got[-1] = dict(got[-1], end=seg["end"])
                    else:
                        got.append(dict(seg))
                self.assertEqual(len(got), len(self.truth), answer["segments"])
                label_of = {}
                for seg, (start, end, voice) in zip(got, self.truth):
                    self.assertLessEqual(abs(seg["start"] - start), WINDOW, (seg, start))
                    self.assertLessEqual(abs(seg["end"] - end), WINDOW, (seg, end))
                    self.assertEqual(label_of.setdefault(voice, seg["speaker"]), seg["speaker"], (seg, voice))
                self.assertEqual(len(set(label_of.values())), 3)

    def test_speakers_add_up(self):
        for query, answer in self.answers.items():
            with self.subTest(query or "estimated"):
                for sp in answer["speakers"]:
                    total = sum(s["end"] - s["start"] for s in answer["segments"] if s["speaker"] == sp["speaker"])
                    self.assertAlmostEqual(sp["seconds"], total, places=6)
                    self.assertEqual(len(sp["embedding"]), 192)
                    self.assertAlmostEqual(sum(x * x for x in sp["embedding"]), 1, places=5)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--tindrel", default=TINDREL)
    ap.add_argument("--deps", default=DEPS)
    args, rest = ap.parse_known_args()
    TINDREL, DEPS = args.tindrel, args.deps
    unittest.main(argv=[sys.argv[0]] + rest)
