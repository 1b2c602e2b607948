#!/usr/bin/python3
"""The error-rate arithmetic of bench/voices.py, on small hand-made tables
whose answers are worked out by hand in the comments.

  python3 tests/voices/eer_test.py
"""
import importlib.util
import math
import os
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("voices", os.path.join(ROOT, "bench", "voices.py"))
voices = importlib.util.module_from_spec(spec)
spec.loader.exec_module(voices)


class EqualErrorRate(unittest.TestCase):
    def test_table(self):
        cases = [
            # name, same-voice scores, different-voice scores, EER, threshold
            # Apart: at 0.7 nothing is wrong; 0.7 is the highest such threshold.
            ("separated", [0.9, 0.8, 0.7], [0.5, 0.2, 0.1], 0.0, 0.7),
            # At 0.6: 0.6 of diff let in (1/4), 0.4 of same turned away (1/4).
            ("overlap", [0.9, 0.8, 0.7, 0.4], [0.6, 0.3, 0.2, 0.1], 0.25, 0.6),
            # Unequal counts. 0.9: FA 0, FR 1/2; 0.8: 1/5, 1/2; 0.6: 2/5, 1/2
            # (closest, gap 0.1); 0.5: 2/5, 0. EER (0.4 + 0.5) / 2.
            ("unbalanced", [0.9, 0.5], [0.8, 0.6, 0.4, 0.3, 0.2], 0.45, 0.6),
            # One score for all: FA 1, FR 0 is the only point there is.
            ("all tied", [0.5, 0.5], [0.5], 0.5, 0.5),
            # Upside down: at 0.8 every pair is wrong both ways.
            ("reversed", [0.1, 0.2], [0.8, 0.9], 1.0, 0.8),
            # Negative cosines are scores like any other.
            ("negative", [-0.1, 0.3], [-0.5, -0.2], 0.0, -0.1),
        ]
        for name, same, diff, want_eer, want_t in cases:
            with self.subTest(name):
                e, t = voices.eer(same, diff)
                self.assertAlmostEqual(e, want_eer, places=12)
                self.assertEqual(t, want_t)
                # The order the pairs come in does not matter.
                self.assertEqual(voices.eer(same[::-1], diff[::-1]), (e, t))

    def test_needs_both_kinds(self):
        for same, diff in (([], [0.1]), ([0.1], []), ([], [])):
            with self.subTest(same=same, diff=diff):
                with self.assertRaises(ValueError):
                    voices.eer(same, diff)


class ThresholdAtFalseAccept(unittest.TestCase):
    def test_table(self):
        same, diff = [0.95, 0.8, 0.6, 0.45], [0.9, 0.5, 0.4, 0.3]
        cases = [
            # rate, threshold, false-reject rate
            # One of four different-voice pairs may pass: just above 0.5.
            (0.25, 0.6, 0.25),
            # None may: just above 0.9, so only 0.95 passes.
            (0.0, 0.95, 0.75),
            # 0.3 of four rounds down to one pair, as 0.25 does.
            (0.3, 0.6, 0.25),
            # All may: the lowest score, nothing turned away.
            (1.0, 0.3, 0.0),
        ]
        for rate, want_t, want_frr in cases:
            with self.subTest(rate=rate):
                t, frr = voices.threshold_at_far(same, diff, rate)
                self.assertEqual(t, want_t)
                self.assertAlmostEqual(frr, want_frr, places=12)

    def test_nothing_above_the_highest_impostor(self):
        t, frr = voices.threshold_at_far([0.5], [0.9], 0.0)
        self.assertEqual(t, math.inf)
        self.assertEqual(frr, 1.0)


class PairScores(unittest.TestCase):
    def test_pairs_are_split_by_voice(self):
        items = [("a", [1.0, 0.0]), ("a", [2.0, 0.0]), ("b", [0.0, 3.0]), ("b", [3.0, 3.0])]
        same, diff = voices.pair_scores(items)
        # a-a: 1; b-b: cos 45 degrees; a-b: 0, 0, cos 45, cos 45.
        h = math.sqrt(0.5)
        self.assertEqual(len(same), 2)
        self.assertEqual(len(diff), 4)
        for got, want in zip(sorted(same), [h, 1.0]):
            self.assertAlmostEqual(got, want, places=12)
        for got, want in zip(sorted(diff), [0.0, 0.0, h, h]):
            self.assertAlmostEqual(got, want, places=12)


if __name__ == "__main__":
    unittest.main()
