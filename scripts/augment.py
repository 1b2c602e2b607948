"""Degradations of speech the stand-in speaker model is fitted to ignore and
judged on: level, additive noise, the telephone line and room echo.

Audio here is a 1-D float numpy array of samples in [-1, 1] at 16 kHz (the
rate the model takes). Every function returns a new array and leaves its
input alone; the random ones take a numpy Generator, so that a fixed seed
gives the same audio on every run.

Levels are in dBFS as RMS against full scale: a square wave between -1 and
1 is 0 dBFS, a full-scale sine -3.01 dBFS. Silence has no level (-inf).
"""
import math

import numpy as np
import scipy.signal

RATE = 16000
TELEPHONE_RATE = 8000
TELEPHONE_BAND = (300.0, 3400.0)  # Hz
MU = 255.0                        # G.711's mu-law constant


def level_dbfs(x: np.ndarray) -> float:
    """RMS level in dBFS; -inf for silence."""
    power = float(np.mean(np.square(x, dtype=np.float64))) if len(x) else 0.0
    return 10 * math.log10(power) if power > 0 else -math.inf


def set_level(x: np.ndarray, dbfs: float) -> np.ndarray:
    """x scaled so that its RMS level is `dbfs`. REQUIRES: x is not silent."""
    now = level_dbfs(x)
    if now == -math.inf:
        raise ValueError("set_level: silent input has no level to scale")
    return x * 10 ** ((dbfs - now) / 20)


def white_noise(n: int, rng: np.random.Generator) -> np.ndarray:
    return rng.standard_normal(n)


def pink_noise(n: int, rng: np.random.Generator) -> np.ndarray:
    """Noise whose power falls 3 dB per octave (power spectrum ~ 1/f)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0  # keep the mean; no division by zero
    return np.fft.irfft(spectrum / np.sqrt(f), n)


def babble(n: int, talkers: list[np.ndarray], rng: np.random.Generator) -> np.ndarray:
    """Several talkers at once, each brought to the same level and started
    at a random point (looped to length n)."""
    out = np.zeros(n)
    for t in talkers:
        t = set_level(np.asarray(t, dtype=np.float64), -20.0)
        start = int(rng.integers(len(t)))
        out += np.resize(np.roll(t, -start), n)
    return out


def add_noise(x: np.ndarray, noise: np.ndarray, snr_db: float) -> np.ndarray:
    """x plus noise scaled so that the power of x over the power of the
    added noise, both over the whole clip, is snr_db decibels.
    REQUIRES: len(noise) >= len(x), noise not silent."""
    noise = noise[:len(x)]
    scale = 10 ** ((level_dbfs(x) - snr_db - level_dbfs(noise)) / 20)
    return x + scale * noise


def mu_law_encode(x: np.ndarray) -> np.ndarray:
    """8-bit mu-law codes, -127 … 127, of samples in [-1, 1] (clipped)."""
    x = np.clip(x, -1.0, 1.0)
    y = np.sign(x) * np.log1p(MU * np.abs(x)) / math.log1p(MU)
    return np.round(y * 127).astype(np.int16)


def mu_law_decode(codes: np.ndarray) -> np.ndarray:
    y = codes.astype(np.float64) / 127
    return np.sign(y) * np.expm1(np.abs(y) * math.log1p(MU)) / MU


def telephone(x: np.ndarray) -> np.ndarray:
    """x as a narrow-band telephone line carries it: down to 8 kHz, band-pass
    300-3400 Hz, 8-bit mu-law, and back up to 16 kHz."""
    narrow = scipy.signal.resample_poly(x, 1, RATE // TELEPHONE_RATE)
    sos = scipy.signal.butter(4, TELEPHONE_BAND, btype="bandpass", fs=TELEPHONE_RATE, output="sos")
    narrow = scipy.signal.sosfilt(sos, narrow)
    narrow = mu_law_decode(mu_law_encode(narrow))
    return scipy.signal.resample_poly(narrow, RATE // TELEPHONE_RATE, 1)[:len(x)]


def room_impulse(rt60: float, rng: np.random.Generator) -> np.ndarray:
    """A synthetic room impulse response: the direct sound, then a tail of
    noise whose energy falls 60 dB in rt60 seconds, 2.5 ms behind it."""
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    # Energy falls 60 dB in rt60: amplitude by 10^-3, e^(-ln(1000) t / rt60).
    tail = rng.standard_normal(n) * np.exp(-math.log(1000) * t / rt60)
    delay = int(0.0025 * RATE)
    h = np.zeros(n + delay)
    h[0] = 1.0
    h[delay:] += 0.3 * tail
    return h


def reverberate(x: np.ndarray, rt60: float, rng: np.random.Generator) -> np.ndarray:
    """x heard in a room of reverberation time rt60, cut to its own length
    and brought back to its own level."""
    wet = scipy.signal.fftconvolve(x, room_impulse(rt60, rng))[:len(x)]
    return set_level(wet, level_dbfs(x))


def clip(x: np.ndarray) -> np.ndarray:
    """Samples as a 16-bit converter would leave them, within [-1, 1)."""
    return np.clip(x, -1.0, 32767 / 32768)


def degrade(x: np.ndarray, rng: np.random.Generator, talkers: list[np.ndarray],
            telephone_share: float = 0.3) -> np.ndarray:
    """One random degradation of the kinds the model is fitted to ignore:
    maybe room echo (RT60 0.2-0.8 s, three times in ten), maybe noise at
    0-30 dB SNR (white, pink or babble of `talkers`, one time in two), maybe
    the telephone line (telephone_share of the time), then a level of -30
    to 0 dBFS peak.
    Each draw comes from rng, in a fixed order, whatever the share."""
    kind = rng.random(3)
    if kind[0] < 0.3:
        x = reverberate(x, rng.uniform(0.2, 0.8), rng)
    if kind[1] < 0.5:
        which = rng.integers(3)
        n = len(x)
        noise = (white_noise(n, rng), pink_noise(n, rng),
                 babble(n, talkers, rng) if talkers else white_noise(n, rng))[which]
        x = add_noise(x, noise, rng.uniform(0, 30))
    if kind[2] < telephone_share:
        x = telephone(x)
    peak = float(np.max(np.abs(x))) or 1.0
    return clip(x * 10 ** (rng.uniform(-30, 0) / 20) / peak)


# The conditions the stand-in is judged under (bench/voices.py and the
# fitter's --check), each applied by `condition`.
CONDITIONS = ("clean", "-20 dB", "noise 20 dB SNR", "telephone", "reverb 0.5 s")


def condition(x: np.ndarray, name: str, rng: np.random.Generator) -> np.ndarray:
    """x under one of CONDITIONS (the random ones draw from rng)."""
    if name == "clean":
        return x
    if name == "-20 dB":
        return x * 0.1
    if name == "noise 20 dB SNR":
        return clip(add_noise(x, white_noise(len(x), rng), 20.0))
    if name == "telephone":
        return clip(telephone(x))
    if name == "reverb 0.5 s":
        return clip(reverberate(x, 0.5, rng))
    raise ValueError(f"unknown condition {name}")
