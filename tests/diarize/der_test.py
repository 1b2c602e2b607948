#!/usr/bin/python3
"""The diarization error rate of bench/diarize.py on hand-made cases whose
answers are worked out in the comments.

Every case has the same truth: speaker A over [0, 10) s, B over [10, 20) s,
22 s in all. The 0.25 s collar leaves [0, 0.25), [9.75, 10.25) and
[19.75, 20.25) unscored, so the scored true speech is 9.5 + 9.5 = 19 s.

  /usr/bin/python3 tests/diarize/der_test.py
"""
import importlib.util
import os
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("diarize", os.path.join(ROOT, "bench", "diarize.py"))
diarize = importlib.util.module_from_spec(spec)
spec.loader.exec_module(diarize)

TRUTH = [(0, 10, "A"), (10, 20, "B")]


class DiarizationErrorRate(unittest.TestCase):
    def test_table(self):
        cases = [
            # name, hypothesis, missed, false alarm, confusion (s), near the turn at 10 s
            # Right speakers under other names: nothing wrong.
            ("renamed", [(0, 10, "x"), (10, 20, "y")], 0, 0, 0, 0),
            # The turn placed at 9 s: [9, 9.75) of A goes to y (mapped to B),
            # within 1.5 s of the turn; [20.25, 22) is speech where there is none.
            ("late turn, trailing speech", [(0, 9, "x"), (9, 20, "y"), (20, 22, "z")], 0, 1.75, 0.75, 0.75),
            # A is only found up to 5 s: [5, 9.75) missed, [8.5, 9.75) of it near the turn.
            ("missed stretch", [(0, 5, "q"), (10, 20, "r")], 4.75, 0, 0, 1.25),
            # A split in two: u [0.25, 6) is mapped to A, v [6, 9.75) is left
            # over and counts as confusion, 1.25 s of it near the turn.
            ("one speaker split", [(0, 6, "u"), (6, 10, "v"), (10, 20, "w")], 0, 0, 3.75, 1.25),
            # One label for both: mapped to B (the larger overlap once the
            # collar is off, a tie broken either way gives the same error).
            ("both merged", [(0, 20, "m")], 0, 0, 9.5, 1.25),
            # Nothing found: all 19 s missed.
            ("silence", [], 19, 0, 0, 2.5),
        ]
        for name, hyp, missed, fa, conf, near in cases:
            with self.subTest(name):
                r = diarize.der(TRUTH, hyp, 22, turns=[10])
                self.assertAlmostEqual(r["speech"], 19, places=6)
                self.assertAlmostEqual(r["missed"], missed, places=6)
                self.assertAlmostEqual(r["false_alarm"], fa, places=6)
                self.assertAlmostEqual(r["confusion"], conf, places=6)
                self.assertAlmostEqual(r["der"], (missed + fa + conf) / 19, places=9)
                self.assertAlmostEqual(r["near_turn"], near, places=6)

    def test_collar_width(self):
        # Without a collar the late turn's whole [9, 10) is confusion, and
        # all 20 s of speech count.
        r = diarize.der(TRUTH, [(0, 9, "x"), (9, 20, "y")], 22, collar=0)
        self.assertAlmostEqual(r["speech"], 20, places=6)
        self.assertAlmostEqual(r["confusion"], 1, places=6)
        self.assertAlmostEqual(r["der"], 0.05, places=9)

    def test_mapping_is_one_to_one(self):
        # Three found for two true: the best one-to-one mapping.
        r = diarize.der(TRUTH, [(0, 6, "u"), (6, 10, "v"), (10, 20, "w")], 22)
        self.assertEqual(r["mapping"], {"u": "A", "w": "B"})

    def test_overlapped_speech(self):
        # A over [0, 10), B over [8, 20): both speak in [8, 10), which is
        # 2 + 2 s of speech. No collar. An answer of one speaker at a time
        # misses one of the two there; a wrong one there is confusion too.
        truth = [(0, 10, "A"), (8, 20, "B")]
        cases = [
            # name, hypothesis, missed, confusion
            ("one at a time", [(0, 10, "x"), (10, 20, "y")], 2, 0),
            ("the other one in the overlap", [(0, 8, "x"), (8, 20, "y")], 2, 0),
            # z in [8, 10) is mapped to neither (x and y are taken).
            ("a third label in the overlap", [(0, 8, "x"), (8, 10, "z"), (10, 20, "y")], 2, 2),
        ]
        for name, hyp, missed, conf in cases:
            with self.subTest(name):
                r = diarize.der(truth, hyp, 22, collar=0)
                self.assertAlmostEqual(r["speech"], 22, places=6)
                self.assertAlmostEqual(r["missed"], missed, places=6)
                self.assertAlmostEqual(r["confusion"], conf, places=6)
                self.assertAlmostEqual(r["der"], (missed + conf) / 22, places=9)


if __name__ == "__main__":
    unittest.main()
