#!/usr/bin/python3
"""The fitter's band option (scripts/train_voice_model.py, BAND), computed
by the real library through the fitter's probe: with the loudness, the
speech gate and the level judged on the 300-3400 Hz bands, a clip that
loses everything above 3.8 kHz, as on a telephone line, keeps the means of
those bands. Judged on all 80 bands (the stand-in's setting), the same loss
shifts every one of those means by the level the upper bands took with
them.

  /usr/bin/python3 tests/voices/features_test.py --deps .deps
"""
import argparse
import os
import sys
import tempfile
import unittest

import numpy as np
import onnx
import scipy.signal

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import train_voice_model as tvm  # noqa: E402

DEPS = os.path.join(ROOT, ".deps")


def means_in_band(band, samples_list):
    """The kept means of features 12-55 (well inside 300-3400 Hz) of each
    clip, with the level judged on `band` (None: all 80)."""
    saved = tvm.BAND, tvm.MEAN_BAND
    tvm.BAND, tvm.MEAN_BAND = band, None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            probe = os.path.join(tmp, "probe.onnx")
            onnx.save(tvm.probe_model(False), probe)
            ex = tvm.Extractor(os.path.join(DEPS, "runtime"), probe)
            try:
                stats = [tvm.clip_stats(ex, s) for s in samples_list]
            finally:
                ex.close()
    finally:
        tvm.BAND, tvm.MEAN_BAND = saved
    return [s[12:56] for s in stats]


class BandLimit(unittest.TestCase):
    def test_means_keep_to_the_band(self):
        x = tvm.read_wav(os.path.join(DEPS, "voices", "espeak-m8", "s14.wav")).astype(np.float64)
        sos = scipy.signal.butter(10, 3800, btype="lowpass", fs=tvm.RATE, output="sos")
        y = scipy.signal.sosfiltfilt(sos, x)
        clean, cut = means_in_band((10, 58), [x.astype(np.float32), y.astype(np.float32)])
        moved = float(np.max(np.abs(clean - cut)))
        self.assertLess(moved, 0.1, "in-band means moved when the upper band went")
        # The same features with the level judged on every band: the loss
        # takes the upper bands' energy out of the level, and every mean moves.
        clean_all, cut_all = means_in_band(None, [x.astype(np.float32), y.astype(np.float32)])
        self.assertGreater(float(np.min(np.abs(clean_all - cut_all))), 5 * moved)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--deps", default=DEPS)
    args, rest = ap.parse_known_args()
    DEPS = os.path.abspath(args.deps)
    unittest.main(argv=[sys.argv[0]] + rest)
