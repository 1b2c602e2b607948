#!/usr/bin/python3
"""The degradations the stand-in is fitted and judged with
(scripts/augment.py), on hand-made signals whose answers are worked out in
the comments.

  /usr/bin/python3 tests/voices/augment_test.py
"""
import math
import os
import sys
import unittest

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import augment  # noqa: E402


def square(n: int, amplitude: float, period: int) -> np.ndarray:
    return amplitude * np.where(np.arange(n) % period < period // 2, 1.0, -1.0)


def tone(hz: float, seconds: float = 1.0) -> np.ndarray:
    return 0.5 * np.sin(2 * math.pi * hz * np.arange(int(seconds * augment.RATE)) / augment.RATE)


class Level(unittest.TestCase):
    def test_table(self):
        cases = [
            # signal, level in dBFS
            # A full-scale square wave is the reference: power 1.
            ("full-scale square", square(1000, 1.0, 10), 0.0),
            # Amplitude 0.1: power 0.01, -20 dB.
            ("square at 0.1", square(1000, 0.1, 10), -20.0),
            # A sine's power is half its peak squared: -3.0103 dB at full scale.
            ("full-scale sine", 2 * tone(1000.0), 10 * math.log10(0.5)),
        ]
        for name, x, want in cases:
            with self.subTest(name):
                self.assertAlmostEqual(augment.level_dbfs(x), want, places=6)

    def test_set_level_scales_to_the_asked_level(self):
        x = square(1000, 0.5, 10)  # -6.02 dBFS
        y = augment.set_level(x, -20.0)
        # Every sample scaled alike: a square of amplitude 0.1.
        np.testing.assert_allclose(y, square(1000, 0.1, 10), rtol=1e-12)
        self.assertEqual(augment.level_dbfs(np.zeros(10)), -math.inf)
        with self.assertRaises(ValueError):
            augment.set_level(np.zeros(10), -20.0)


class Noise(unittest.TestCase):
    def test_snr_arithmetic(self):
        x = square(1600, 0.5, 16)      # power 0.25
        noise = square(1600, 0.1, 2)   # power 0.01: 14 dB below x
        cases = [
            # SNR, noise amplitude in the sum (power 0.25 / 10^(SNR/10))
            (20.0, 0.05),    # 0.0025
            (0.0, 0.5),      # as loud as x
            (14.0, 0.0998),  # 0.25 / 25.12 = 0.00995, amplitude 0.0998
            (-6.0, 0.9976),  # 0.25 * 3.98 = 0.995
        ]
        for snr, amplitude in cases:
            with self.subTest(snr=snr):
                y = augment.add_noise(x, noise, snr)
                added = y - x
                np.testing.assert_allclose(np.abs(added), amplitude, rtol=1e-3)
                # The sign pattern is the noise's, the signal untouched.
                np.testing.assert_array_equal(np.sign(added), np.sign(noise))
                self.assertAlmostEqual(augment.level_dbfs(x) - augment.level_dbfs(added), snr, places=9)

    def test_longer_noise_is_cut_to_the_clip(self):
        y = augment.add_noise(square(100, 0.5, 10), square(1000, 0.1, 2), 10.0)
        self.assertEqual(len(y), 100)

    def test_pink_noise_falls_3_db_an_octave(self):
        rng = np.random.default_rng(1)
        x = augment.pink_noise(1 << 16, rng)
        power = np.abs(np.fft.rfft(x)) ** 2
        f = np.fft.rfftfreq(len(x), 1 / augment.RATE)
        band = lambda lo: power[(f >= lo) & (f < 2 * lo)].mean()  # noqa: E731
        # Mean power per bin in 500-1000 Hz over 1000-2000 Hz: twice, 3 dB.
        self.assertAlmostEqual(10 * math.log10(band(500) / band(1000)), 3.0, delta=0.3)
        self.assertAlmostEqual(10 * math.log10(band(2000) / band(4000)), 3.0, delta=0.3)

    def test_same_seed_same_noise(self):
        for make in (augment.white_noise, augment.pink_noise):
            with self.subTest(make.__name__):
                a = make(500, np.random.default_rng(3))
                np.testing.assert_array_equal(a, make(500, np.random.default_rng(3)))
                self.assertFalse(np.array_equal(a, make(500, np.random.default_rng(4))))


class Telephone(unittest.TestCase):
    def test_mu_law_round_trip(self):
        cases = [
            # sample, code
            (0.0, 0), (1.0, 127), (-1.0, -127),
            # Past full scale clips to the end codes.
            (1.5, 127), (-2.0, -127),
            # The code 64 stands for ((1 + 255)^(64/127) - 1) / 255.
            ((256 ** (64 / 127) - 1) / 255, 64),
        ]
        for x, code in cases:
            with self.subTest(x=x):
                got = augment.mu_law_encode(np.array([x]))
                self.assertEqual(int(got[0]), code)
                back = augment.mu_law_decode(got)[0]
                self.assertAlmostEqual(back, math.copysign(min(abs(x), 1.0), x), places=12)
        # Every code decodes to a sample that encodes to the same code.
        codes = np.arange(-127, 128)
        np.testing.assert_array_equal(augment.mu_law_encode(augment.mu_law_decode(codes)), codes)
        # Quiet samples keep their shape: the error is a few per cent of them.
        x = np.linspace(-0.01, 0.01, 101)
        self.assertLess(np.max(np.abs(augment.mu_law_decode(augment.mu_law_encode(x)) - x)), 0.0005)

    def test_band(self):
        cases = [
            # tone in Hz, level change in dB: kept inside 300-3400 Hz, gone outside
            (1000.0, (-1.0, 1.0)),
            (2000.0, (-1.0, 1.0)),
            (100.0, (-math.inf, -15.0)),
            (5000.0, (-math.inf, -30.0)),
            (7000.0, (-math.inf, -30.0)),  # mu-law rounds what is left to 0
        ]
        for hz, (lo, hi) in cases:
            with self.subTest(hz=hz):
                x = tone(hz)
                y = augment.telephone(x)
                self.assertEqual(len(y), len(x))
                mid = slice(len(x) // 4, 3 * len(x) // 4)  # away from the filters' start
                change = augment.level_dbfs(y[mid]) - augment.level_dbfs(x[mid])
                self.assertTrue(lo <= change <= hi, f"{hz} Hz: {change:.1f} dB")


class Room(unittest.TestCase):
    def test_tail_falls_60_db_in_rt60(self):
        for rt60 in (0.2, 0.5, 0.8):
            with self.subTest(rt60=rt60):
                h = augment.room_impulse(rt60, np.random.default_rng(5))
                # Schroeder's backward integral: the energy still to come.
                tail = h[int(0.0025 * augment.RATE) + 1:] ** 2
                left = np.cumsum(tail[::-1])[::-1]
                decay = 10 * np.log10(left / left[0])
                # Fit the -5 to -25 dB stretch and extend it to -60 dB, as
                # a room's T20 is measured.
                sel = (decay <= -5) & (decay >= -25)
                slope = np.polyfit(np.arange(len(decay))[sel] / augment.RATE, decay[sel], 1)[0]
                self.assertAlmostEqual(-60 / slope, rt60, delta=0.1 * rt60)

    def test_reverberate_keeps_length_and_level(self):
        x = tone(440.0, 0.5)
        y = augment.reverberate(x, 0.5, np.random.default_rng(2))
        self.assertEqual(len(y), len(x))
        self.assertAlmostEqual(augment.level_dbfs(y), augment.level_dbfs(x), places=9)
        self.assertFalse(np.allclose(y, x, atol=0.01))


class Degrade(unittest.TestCase):
    def test_deterministic_and_within_range(self):
        x = tone(300.0)
        talkers = [tone(500.0), tone(800.0)]
        levels = []
        for seed in range(20):
            a = augment.degrade(x, np.random.default_rng(seed), talkers)
            np.testing.assert_array_equal(a, augment.degrade(x, np.random.default_rng(seed), talkers))
            self.assertEqual(len(a), len(x))
            peak = np.max(np.abs(a))
            self.assertLessEqual(peak, 1.0)
            levels.append(20 * math.log10(peak))
        # Peaks spread over -30 … 0 dBFS.
        self.assertGreaterEqual(min(levels), -30.0 - 1e-9)
        self.assertLess(min(levels), -15.0)
        self.assertGreater(max(levels), -15.0)


if __name__ == "__main__":
    unittest.main()
