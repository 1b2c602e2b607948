#!/usr/bin/python3
"""Where diarization's time goes: the CPU seconds the Silero speech detector
takes for a minute of speech, through the library's voice-activity API as
the service calls it (one 512-sample window a call), beside the windowed
embedding of the same minute (1.5 s windows, hop 0.75 s, as /v1/embed and
/v1/diarize cut them) with the speaker model.

The detector runs over every sample; the embedding over the windows. With
the stand-in, whose model is a few matrix products over the library's
filter-bank features, the two cost about the same, so diarization with the
detector cannot come near the embedding's own time by trimming calls: the
model runs are the cost. Further models (--vad NAME=FILE[:WINDOW], e.g. the
package's silero_vad_legacy.onnx with 1536-sample windows, which the library
accepts for that model only) are timed the same way, one window a call: the
library judges a whole call speech or not (see src/sherpa/vad.cpp).

Usage: bench/vad_cost.py [--deps .deps] [--vad NAME=FILE[:WINDOW] ...] [--rounds 3]
Prints CPU seconds per minute of speech, best of the rounds.
"""
import argparse
import ctypes
import os
import sys
import time

import numpy as np

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import train_voice_model as tvm  # noqa: E402

MODEL = "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx"


class Silero(ctypes.Structure):
    _fields_ = [("model", ctypes.c_char_p), ("threshold", ctypes.c_float),
                ("min_silence_duration", ctypes.c_float), ("min_speech_duration", ctypes.c_float),
                ("window_size", ctypes.c_int32), ("max_speech_duration", ctypes.c_float)]


class VadConfig(ctypes.Structure):
    _fields_ = [("silero", Silero), ("sample_rate", ctypes.c_int32), ("num_threads", ctypes.c_int32),
                ("provider", ctypes.c_char_p), ("debug", ctypes.c_int32), ("ten_vad", Silero)]


def bind(runtime: str) -> ctypes.CDLL:
    ctypes.CDLL(os.path.join(runtime, "libonnxruntime.so"), mode=ctypes.RTLD_GLOBAL)
    lib = ctypes.CDLL(os.path.join(runtime, "libsherpa-onnx-c-api.so"))
    p = ctypes.c_void_p
    for name, res, args in (
            ("SherpaOnnxCreateVoiceActivityDetector", p, [ctypes.POINTER(VadConfig), ctypes.c_float]),
            ("SherpaOnnxDestroyVoiceActivityDetector", None, [p]),
            ("SherpaOnnxVoiceActivityDetectorAcceptWaveform", None, [p, p, ctypes.c_int32]),
            ("SherpaOnnxVoiceActivityDetectorEmpty", ctypes.c_int32, [p]),
            ("SherpaOnnxVoiceActivityDetectorDetected", ctypes.c_int32, [p]),
            ("SherpaOnnxVoiceActivityDetectorFront", p, [p]),
            ("SherpaOnnxDestroySpeechSegment", None, [p]),
            ("SherpaOnnxVoiceActivityDetectorPop", None, [p]),
            ("SherpaOnnxVoiceActivityDetectorFlush", None, [p]),
            ("SherpaOnnxVoiceActivityDetectorReset", None, [p])):
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


def detect(lib, h, x: np.ndarray, call: int) -> None:
    """x through the detector `call` samples a call, finished stretches
    taken out after each call and a stretch in progress ended each second,
    as the service does."""
    lib.SherpaOnnxVoiceActivityDetectorReset(h)
    base = x.ctypes.data
    since = 0
    for at in range(0, len(x) - call + 1, call):
        lib.SherpaOnnxVoiceActivityDetectorAcceptWaveform(h, base + 4 * at, call)
        while not lib.SherpaOnnxVoiceActivityDetectorEmpty(h):
            lib.SherpaOnnxDestroySpeechSegment(lib.SherpaOnnxVoiceActivityDetectorFront(h))
            lib.SherpaOnnxVoiceActivityDetectorPop(h)
        since += call
        if since >= 16000:
            since = 0
            if lib.SherpaOnnxVoiceActivityDetectorDetected(h):
                lib.SherpaOnnxVoiceActivityDetectorFlush(h)
    lib.SherpaOnnxVoiceActivityDetectorFlush(h)


def cpu(f, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        c = time.process_time()
        f()
        best = min(best, time.process_time() - c)
    return best


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--deps", default=os.path.join(ROOT, ".deps"))
    ap.add_argument("--vad", action="append", default=[], metavar="NAME=FILE[:WINDOW]")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    runtime = os.path.join(args.deps, "runtime")
    rows = [r for r in tvm.read_corpus(os.path.join(args.deps, "voices")) if r[4] == "heldout"]
    x = np.ascontiguousarray(np.concatenate([tvm.read_wav(r[2]) for r in rows])[:60 * tvm.RATE],
                             dtype=np.float32)
    if len(x) < 60 * tvm.RATE:
        print("vad_cost.py: the corpus holds less than a minute of held-out sentences", file=sys.stderr)
        return 1
    ex = tvm.Extractor(runtime, os.path.join(args.deps, "model", MODEL))
    wins = tvm.windows(x, (1.5,), 0.75)
    embed = cpu(lambda: [ex.embed(w) for w in wins], args.rounds)
    ex.close()
    print(f"CPU seconds per minute of speech, best of {args.rounds}:")
    print(f"  {'windowed embedding (' + str(len(wins)) + ' windows of 1.5 s)':<44} {embed:7.3f}")
    lib = bind(runtime)
    vads = [("silero v5, window 512 (the service)", os.path.join(args.deps, "model", "silero_vad.onnx"), 512)]
    for spec in args.vad:
        name, _, rest = spec.partition("=")
        path, _, window = rest.partition(":")
        w = int(window or 512)
        vads.append((f"{name}, window {w}", path, w))
    for name, path, window in vads:
        config = VadConfig(Silero(path.encode(), 0.5, 0.1, 0.1, window, 600), 16000, 1, b"cpu", 0, Silero())
        h = lib.SherpaOnnxCreateVoiceActivityDetector(ctypes.byref(config), 4.0)
        if not h:
            print(f"  {name:<44} refused by the library")
            continue
        t = cpu(lambda: detect(lib, h, x, window), args.rounds)
        lib.SherpaOnnxDestroyVoiceActivityDetector(h)
        print(f"  {name:<44} {t:7.3f}   {t / embed:5.2f} x the embedding")
    return 0


if __name__ == "__main__":
    sys.exit(main())
