#!/usr/bin/python3
"""Fits the stand-in speaker model on the synthetic voice corpus.

The model is linear over each clip's filter-bank statistics: the mean and the
standard deviation over time of the 80 features the library computes, then
within-speaker whitening and the between-speaker directions (as in linear
discriminant analysis), 192 outputs. It tells the corpus's voices apart; it
is no model for real speech.

The features are the library's own: a probe model whose output is the 160
statistics (and a constant 1, from which the scale is recovered should the
output come back normalised) is run through the sherpa-onnx C API on each
clip, so the fit sees exactly what the exported model will see. The fit uses
the training voices' training sentences (see make_voices.py), whole and cut
into windows of 1, 1.5 and 2 s, since the service embeds such windows too.

Deterministic for a given machine: sorted inputs, fixed windows, no random
numbers.
"""
import argparse
import ctypes
import os
import sys
import tempfile
import wave

import numpy as np
import onnx
import scipy.linalg
from onnx import TensorProto, helper, numpy_helper

from make_test_model import stats_nodes

FEAT = 80
DIM = 192
WINDOWS = (1.0, 1.5, 2.0)  # seconds
HOP = 0.5                  # seconds between window starts
RATE = 16000
# Within-speaker covariance gets this share of its mean variance added on
# the diagonal before whitening, so that directions seen to vary little in
# 13 voices are not trusted blindly on new ones.
SHRINK = 0.05


def make_model(nodes: list, initializer: list, name: str) -> onnx.ModelProto:
    initializer = initializer + [numpy_helper.from_array(np.array([1e-5], dtype=np.float32), "eps")]
    graph = helper.make_graph(
        stats_nodes() + nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEAT])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", DIM])],
        initializer=initializer)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tindrel-voices")
    model.ir_version = 8
    # feature_normalize_type is there, as in the real model, but empty: with
    # "global-mean" the library would subtract each clip's mean from its
    # frames, and the means are half of what tells these voices apart.
    meta = {"framework": "3d-speaker", "output_dim": str(DIM), "sample_rate": str(RATE),
            "normalize_samples": "1", "language": "English", "feature_normalize_type": ""}
    for k, v in meta.items():
        p = model.metadata_props.add()
        p.key, p.value = k, v
    onnx.checker.check_model(model)
    return model


def probe_model() -> onnx.ModelProto:
    """Outputs [stats (160), 1, 0 … 0]."""
    place = np.eye(2 * FEAT, DIM, dtype=np.float32)
    one = np.zeros((1, DIM), dtype=np.float32)
    one[0, 2 * FEAT] = 1.0
    nodes = [helper.make_node("MatMul", ["stats", "place"], ["placed"]),
             helper.make_node("Add", ["placed", "one"], ["embedding"])]
    init = [numpy_helper.from_array(place, "place"), numpy_helper.from_array(one, "one")]
    return make_model(nodes, init, "tindrel-stats-probe")


def speaker_model(mu: np.ndarray, w: np.ndarray) -> onnx.ModelProto:
    """embedding = (stats - mu) @ w."""
    nodes = [helper.make_node("Sub", ["stats", "mu"], ["centred_stats"]),
             helper.make_node("MatMul", ["centred_stats", "w"], ["embedding"])]
    init = [numpy_helper.from_array(mu.astype(np.float32).reshape(1, -1), "mu"),
            numpy_helper.from_array(w.astype(np.float32), "w")]
    return make_model(nodes, init, "tindrel-voices-speaker")


class Extractor:
    """The sherpa-onnx C API, loaded with ctypes."""

    class Config(ctypes.Structure):
        _fields_ = [("model", ctypes.c_char_p), ("num_threads", ctypes.c_int32),
                    ("debug", ctypes.c_int32), ("provider", ctypes.c_char_p)]

    def __init__(self, runtime: str, model: str):
        ctypes.CDLL(os.path.join(runtime, "libonnxruntime.so"), mode=ctypes.RTLD_GLOBAL)
        lib = ctypes.CDLL(os.path.join(runtime, "libsherpa-onnx-c-api.so"))
        p = ctypes.c_void_p
        sig = {
            "SherpaOnnxCreateSpeakerEmbeddingExtractor": (p, [ctypes.POINTER(self.Config)]),
            "SherpaOnnxDestroySpeakerEmbeddingExtractor": (None, [p]),
            "SherpaOnnxSpeakerEmbeddingExtractorDim": (ctypes.c_int32, [p]),
            "SherpaOnnxSpeakerEmbeddingExtractorCreateStream": (p, [p]),
            "SherpaOnnxDestroyOnlineStream": (None, [p]),
            "SherpaOnnxOnlineStreamAcceptWaveform":
                (None, [p, ctypes.c_int32, ctypes.POINTER(ctypes.c_float), ctypes.c_int32]),
            "SherpaOnnxOnlineStreamInputFinished": (None, [p]),
            "SherpaOnnxSpeakerEmbeddingExtractorIsReady": (ctypes.c_int32, [p, p]),
            "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding":
                (ctypes.POINTER(ctypes.c_float), [p, p]),
            "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding":
                (None, [ctypes.POINTER(ctypes.c_float)]),
        }
        self.f = {}
        for name, (res, args) in sig.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
            self.f[name.replace("SherpaOnnx", "")] = fn
        self.config = self.Config(model.encode(), 1, 0, b"cpu")
        self.handle = self.f["CreateSpeakerEmbeddingExtractor"](ctypes.byref(self.config))
        if not self.handle:
            raise SystemExit(f"train_voice_model: the library refused {model}")
        self.dim = self.f["SpeakerEmbeddingExtractorDim"](self.handle)

    def embed(self, samples: np.ndarray) -> np.ndarray:
        f = self.f
        s = f["SpeakerEmbeddingExtractorCreateStream"](self.handle)
        buf = np.ascontiguousarray(samples, dtype=np.float32)
        f["OnlineStreamAcceptWaveform"](s, RATE, buf.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                        len(buf))
        f["OnlineStreamInputFinished"](s)
        if not f["SpeakerEmbeddingExtractorIsReady"](self.handle, s):
            f["DestroyOnlineStream"](s)
            raise SystemExit("train_voice_model: too little audio for an embedding")
        out = f["SpeakerEmbeddingExtractorComputeEmbedding"](self.handle, s)
        v = np.ctypeslib.as_array(out, shape=(self.dim,)).astype(np.float64)
        f["SpeakerEmbeddingExtractorDestroyEmbedding"](out)
        f["DestroyOnlineStream"](s)
        return v

    def close(self) -> None:
        self.f["DestroySpeakerEmbeddingExtractor"](self.handle)


def read_wav(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"train_voice_model: {path}: want 16 kHz mono 16-bit")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def read_corpus(corpus: str) -> list[tuple[str, int, str, str, str]]:
    rows = []
    with open(os.path.join(corpus, "voices.tsv")) as f:
        for line in f:
            voice, n, rel, vsplit, ssplit = line.rstrip("\n").split("\t")
            rows.append((voice, int(n), os.path.join(corpus, rel), vsplit, ssplit))
    return sorted(rows)


def windows(samples: np.ndarray) -> list[np.ndarray]:
    """Every window of each length in WINDOWS, starting every HOP seconds."""
    out = []
    for length in WINDOWS:
        n, hop = int(length * RATE), int(HOP * RATE)
        out += [samples[i:i + n] for i in range(0, len(samples) - n + 1, hop)]
    return out


def clip_stats(ex: Extractor, samples: np.ndarray) -> np.ndarray:
    v = ex.embed(samples)
    return v[:2 * FEAT] / v[2 * FEAT]  # undo any normalisation to length 1


def training_stats(corpus: str, runtime: str) -> tuple[np.ndarray, np.ndarray]:
    """Statistics of the training items and the voice number of each."""
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.onnx")
        onnx.save(probe_model(), probe)
        ex = Extractor(runtime, probe)
        xs, ys = [], []
        voices = {}
        for voice, _, path, vsplit, ssplit in read_corpus(corpus):
            if vsplit != "train" or ssplit != "train":
                continue
            label = voices.setdefault(voice, len(voices))
            samples = read_wav(path)
            for piece in [samples] + windows(samples):
                xs.append(clip_stats(ex, piece))
                ys.append(label)
        ex.close()
    return np.array(xs), np.array(ys)


def fit(x: np.ndarray, y: np.ndarray, shrink: float = SHRINK) -> tuple[np.ndarray, np.ndarray]:
    """Centre and projection: whitened within-speaker, between-speaker directions first."""
    mu = x.mean(axis=0)
    labels = np.unique(y)
    means = np.array([x[y == k].mean(axis=0) for k in labels])
    within = x - means[np.searchsorted(labels, y)]
    sw = within.T @ within / len(x)
    sw += shrink * np.trace(sw) / len(sw) * np.eye(len(sw))
    db = means - mu
    sb = db.T @ db / len(labels)
    # Generalised eigenproblem sb v = l sw v: v' sw v = 1, largest l first.
    vals, vecs = scipy.linalg.eigh(sb, sw)
    order = np.argsort(vals)[::-1]
    vals, vecs = vals[order], vecs[:, order]
    # Fix each direction's sign so the output does not depend on the solver.
    vecs *= np.where(vecs[np.argmax(np.abs(vecs), axis=0), np.arange(vecs.shape[1])] < 0, -1, 1)
    # Weight each direction by how much of its spread is between speakers.
    weight = np.sqrt(np.clip(vals, 0, None) / (1 + np.clip(vals, 0, None)))
    w = np.zeros((len(mu), DIM))
    w[:, :len(mu)] = vecs * weight
    return mu, w


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corpus", required=True, help="made by make_voices.py")
    ap.add_argument("--runtime", required=True, help="holds libonnxruntime.so, libsherpa-onnx-c-api.so")
    ap.add_argument("--out", required=True, help="ONNX file to write")
    args = ap.parse_args()
    x, y = training_stats(args.corpus, args.runtime)
    mu, w = fit(x, y)
    with open(args.out, "wb") as f:
        f.write(speaker_model(mu, w).SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main())
