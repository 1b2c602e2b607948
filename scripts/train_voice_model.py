#!/usr/bin/python3
"""Fits the stand-in speaker model on the synthetic voice corpus.

The model is linear over each clip's filter-bank statistics, then
within-speaker whitening and the between-speaker directions (as in linear
discriminant analysis), 192 outputs. The statistics are the standard
deviation over time of the 80 features the library computes and their
means (or those of MEAN_BAND only), made deaf to what a room or
a line does to a clip where that is cheap (see speech_stats_nodes): every
feature floored a fixed distance below the clip's loudest frame, only the
frames that hold speech counted, the clip's overall level taken out, the
loudness, the speech and the level judged on BAND. It tells
the corpus's voices apart; it is no model for real speech.

The features are the library's own: a probe model whose output is the
statistics (and a constant 1, from which the scale is recovered should the
output come back normalised) is run through the sherpa-onnx C API on each
item, so the fit sees exactly what the exported model will see. The items
are the training voices' training sentences (see make_voices.py), whole
and cut into windows of 1, 1.5 and 2 s, since the service embeds such
windows too, and COPIES degraded copies of each (augment.degrade: level,
noise, telephone line, room echo), whole and in 1.5 s windows. Fitting on
the copies as the same voice is what teaches the whitening to ignore them.

With --plain it fits the first stand-in instead, kept for comparison: all
frames, no flooring, gating, level or band, no copies, 13 voices.

With --check it then judges the fit on the held-out voices under each
condition bench/voices.py judges (heldout_check), through the same probe.

Deterministic for a given machine: sorted inputs, fixed windows, random
numbers from a fixed seed drawn in a fixed order.
"""
import argparse
import concurrent.futures
import ctypes
import os
import sys
import tempfile
import wave

import numpy as np
import onnx
import scipy.linalg
from onnx import TensorProto, helper, numpy_helper

import augment
from make_test_model import stats_nodes

FEAT = 80
DIM = 192
WINDOWS = (1.0, 1.5, 2.0)  # seconds
HOP = 1.0                  # seconds between window starts
PLAIN_HOP = 0.5            # the same for the first stand-in (--plain)
RATE = 16000
# Within-speaker covariance gets this share of its mean variance added on
# the diagonal before whitening, so that directions seen to vary little in
# the training voices are not trusted blindly on new ones.
SHRINK = 0.01
PLAIN_SHRINK = 0.05  # the first stand-in's (--plain)
# Features are floored FLOOR nats (x 4.3 dB) below the loudest frame's mean;
# frames count as speech from GATE nats below it, over a soft step of this
# slope (see speech_stats_nodes). Measured on the held-out voices (bench/
# voices.py): the floor is what keeps white noise at 20 dB SNR from moving
# the statistics, the gate what keeps the level from moving them.
FLOOR = 5.0
GATE = 8.0
SLOPE = 2.0
# Bands to judge loudness, speech and level on, and bands whose means to
# keep (speech_stats_nodes); None: all 80. The library's 80 mel bands span
# 20-7600 Hz; the telephone line carries bands 10-57 (300-3400 Hz). Judged
# on them, with the means kept up to 4 kHz (10-61), the telephone line in
# half the degraded copies (TELEPHONE_SHARE) and SHRINK 0.01, a clip that
# loses its upper band keeps its statistics, and the fit meets every
# per-clip target under every condition (bench/voices.py, docs/scores.md);
# the --plain stand-in keeps all bands.
BAND = (10, 58)
MEAN_BAND = (10, 62)
TELEPHONE_SHARE = 0.5
COPIES = 3    # degraded copies of each training clip
SEED = 20261216
CHECK_SEED = 22  # bench/voices.py's, so that both judge the same degraded clips
# The voices the first stand-in (--plain) was fitted on.
PLAIN_VOICES = {f"espeak-{v}" for v in ("m1", "m2", "m3", "m4", "m5", "m7", "f1", "f2", "f3", "f5")} | {
    "flite-kal16", "flite-awb", "flite-slt"}


def speech_stats_nodes(gate: float, floor: float | None, band: tuple[int, int] | None = None,
                       mean_band: tuple[int, int] | None = None) -> tuple[list, list]:
    """x [N, T, 80] -> stats [N, stat_count(mean_band)] and the
    initializers they need: the mean over time of the frames that hold
    speech, less its own average over the reference features, for features
    mean_band[0] to mean_band[1]-1 (none: all); then the standard deviation
    over those frames of all 80.

    The reference features are features band[0] to band[1]-1 (none: all
    80): the frame energies, the loudest frame and the level below are
    taken over them alone, so that what happens outside them (a telephone
    line cuts everything above 3.4 kHz) moves none of them. The means
    outside mean_band are left out: a line that cuts a band leaves the floor
    there, the same for every voice.

    Each feature (a log energy) is first raised to at least `floor` nats
    below the mean reference log energy of the clip's loudest frame (none:
    left alone). Noise and a lost band fill what lies below that floor in
    one clip and not in another; floored, both look alike.

    A frame's weight is a soft step on its mean reference log energy: 1/2
    at `gate` nats below the clip's loudest frame, near 1 above, near 0
    below (about 4.3 dB a nat). Both the step and the mean's average move
    with the level, so a louder or quieter copy of a clip gets the same
    statistics, and the silence between words, where noise and echo sit,
    counts for little.
    """
    n = helper.make_node
    init = [numpy_helper.from_array(np.array([gate], dtype=np.float32), "gate"),
            numpy_helper.from_array(np.array([SLOPE], dtype=np.float32), "slope")]

    def bands(src: str, dst: str, edges: tuple[int, int] | None, prefix: str) -> tuple[list, str]:
        """The node that takes the bands out of src, and its output (none
        and src itself for all bands)."""
        if edges is None:
            return [], src
        return [n("Slice", [src, prefix + "_lo", prefix + "_hi", "band_axis"], [dst])], dst

    x_ref_nodes, x_ref = bands("x", "x_ref", band, "band")
    xf_ref_nodes, xf_ref = bands("xf", "xf_ref", band, "band")
    mean_ref_nodes, mean_ref = bands("mean_k", "mean_ref", band, "band")
    shape_all = "shape_all" if mean_band is not None else "shape_k"
    shape_nodes, shape = bands(shape_all, "shape_k", mean_band, "mean_band")

    for edges, prefix in ((band, "band"), (mean_band, "mean_band")):
        if edges is not None:
            init += [numpy_helper.from_array(np.array([v], dtype=np.int64), name)
                     for v, name in ((edges[0], prefix + "_lo"), (edges[1], prefix + "_hi"))]
    if band is not None or mean_band is not None:
        init.append(numpy_helper.from_array(np.array([2], dtype=np.int64), "band_axis"))
    nodes = x_ref_nodes + [
        n("ReduceMean", [x_ref], ["raw_frame_energy"], axes=[2], keepdims=1),  # [N, T, 1]
        n("ReduceMax", ["raw_frame_energy"], ["loudest"], axes=[1], keepdims=1),  # [N, 1, 1]
    ]
    if floor is None:
        nodes.append(n("Identity", ["x"], ["xf"]))
    else:
        nodes += [n("Sub", ["loudest", "floor"], ["floor_level"]),
                  n("Max", ["x", "floor_level"], ["xf"])]
    nodes += xf_ref_nodes + [
        n("ReduceMean", [xf_ref], ["frame_energy"], axes=[2], keepdims=1),
        n("Sub", ["frame_energy", "loudest"], ["below"]),
        n("Add", ["below", "gate"], ["above_gate"]),
        n("Mul", ["above_gate", "slope"], ["gate_logit"]),
        n("Sigmoid", ["gate_logit"], ["weight"]),                             # [N, T, 1]
        n("ReduceMean", ["weight"], ["weight_sum0"], axes=[1], keepdims=1),
        n("Add", ["weight_sum0", "eps"], ["weight_sum"]),
        n("Mul", ["xf", "weight"], ["weighted"]),
        n("ReduceMean", ["weighted"], ["sum_k"], axes=[1], keepdims=1),
        n("Div", ["sum_k", "weight_sum"], ["mean_k"]),                        # [N, 1, 80]
        n("Sub", ["xf", "mean_k"], ["centred"]),
        n("Mul", ["centred", "centred"], ["sq"]),
        n("Mul", ["sq", "weight"], ["weighted_sq"]),
        n("ReduceMean", ["weighted_sq"], ["sq_sum"], axes=[1], keepdims=1),
        n("Div", ["sq_sum", "weight_sum"], ["var"]),
        n("Add", ["var", "eps"], ["var_eps"]),
        n("Sqrt", ["var_eps"], ["std_k"]),
    ] + mean_ref_nodes + [
        n("ReduceMean", [mean_ref], ["level"], axes=[2], keepdims=1),         # [N, 1, 1]
        n("Sub", ["mean_k", "level"], [shape_all]),
    ] + shape_nodes + [
        n("Concat", [shape, "std_k"], ["stats_k"], axis=2),
        n("Flatten", ["stats_k"], ["stats"], axis=1),                         # [N, stat_count]
    ]
    if floor is not None:
        init.append(numpy_helper.from_array(np.array([floor], dtype=np.float32), "floor"))
    return nodes, init


def stat_count(mean_band: tuple[int, int] | None) -> int:
    """How many statistics speech_stats_nodes gives: a mean per feature of
    mean_band, a standard deviation per feature."""
    return (FEAT if mean_band is None else mean_band[1] - mean_band[0]) + FEAT


def feature_nodes(plain: bool) -> tuple[list, list]:
    return (stats_nodes(), []) if plain else speech_stats_nodes(GATE, FLOOR, BAND, MEAN_BAND)


def make_model(nodes: list, initializer: list, name: str, plain: bool) -> onnx.ModelProto:
    feat_nodes, feat_init = feature_nodes(plain)
    initializer = initializer + feat_init + [
        numpy_helper.from_array(np.array([1e-5], dtype=np.float32), "eps")]
    graph = helper.make_graph(
        feat_nodes + nodes, name,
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


def probe_model(plain: bool) -> onnx.ModelProto:
    """Outputs [stats, 0 …, 1 (at 160), 0 …]."""
    place = np.eye(stat_count(None if plain else MEAN_BAND), DIM, dtype=np.float32)
    one = np.zeros((1, DIM), dtype=np.float32)
    one[0, 2 * FEAT] = 1.0
    nodes = [helper.make_node("MatMul", ["stats", "place"], ["placed"]),
             helper.make_node("Add", ["placed", "one"], ["embedding"])]
    init = [numpy_helper.from_array(place, "place"), numpy_helper.from_array(one, "one")]
    return make_model(nodes, init, "tindrel-stats-probe", plain)


def speaker_model(mu: np.ndarray, w: np.ndarray, plain: bool) -> onnx.ModelProto:
    """embedding = (stats - mu) @ w."""
    nodes = [helper.make_node("Sub", ["stats", "mu"], ["centred_stats"]),
             helper.make_node("MatMul", ["centred_stats", "w"], ["embedding"])]
    init = [numpy_helper.from_array(mu.astype(np.float32).reshape(1, -1), "mu"),
            numpy_helper.from_array(w.astype(np.float32), "w")]
    return make_model(nodes, init, "tindrel-voices-speaker", plain)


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


def windows(samples: np.ndarray, lengths: tuple, hop_seconds: float) -> list[np.ndarray]:
    """Every window of each length (seconds), starting every hop_seconds."""
    out = []
    for length in lengths:
        n, hop = int(length * RATE), int(hop_seconds * RATE)
        out += [samples[i:i + n] for i in range(0, len(samples) - n + 1, hop)]
    return out


def clip_stats(ex: Extractor, samples: np.ndarray, plain: bool = False) -> np.ndarray:
    v = ex.embed(samples)
    # Undo any normalisation to length 1.
    return v[:stat_count(None if plain else MEAN_BAND)] / v[2 * FEAT]


def training_clips(corpus: str, plain: bool) -> tuple[list[np.ndarray], list[int]]:
    """The training sentences of the training voices, and the voice number
    of each. With plain, only the 13 voices the first stand-in was fitted on."""
    clips, labels, voices = [], [], {}
    for voice, _, path, vsplit, ssplit in read_corpus(corpus):
        if vsplit != "train" or ssplit != "train" or (plain and voice not in PLAIN_VOICES):
            continue
        clips.append(read_wav(path))
        labels.append(voices.setdefault(voice, len(voices)))
    return clips, labels


def training_stats(corpus: str, runtime: str, plain: bool,
                   copies: int = COPIES) -> tuple[np.ndarray, np.ndarray]:
    """Statistics of the training items and the voice number of each: each
    clip whole and in windows, and (unless plain) `copies` degraded copies
    of it, whole and in 1.5 s windows."""
    clips, labels = training_clips(corpus, plain)
    rng = np.random.default_rng(SEED)
    threads = 1 if plain else max(1, min(4, os.cpu_count() or 1))
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.onnx")
        onnx.save(probe_model(plain), probe)
        # One extractor per thread; the library computes while ctypes has
        # let go of the interpreter, so the threads run at once.
        extractors = [Extractor(runtime, probe) for _ in range(threads)]
        pool = concurrent.futures.ThreadPoolExecutor(threads)
        xs, ys = [], []
        for samples, label in zip(clips, labels):
            if plain:
                pieces = [samples] + windows(samples, WINDOWS, PLAIN_HOP)
            else:
                pieces = [samples] + windows(samples, WINDOWS, HOP)
                # Babble from up to three other voices' clips, picked by the seed.
                others = [k for k in rng.choice(len(clips), 8, replace=False)
                          if labels[k] != label][:3]
                talkers = [clips[k] for k in others]
                for _ in range(copies):
                    v = augment.degrade(samples.astype(np.float64), rng, talkers, telephone_share=TELEPHONE_SHARE).astype(np.float32)
                    pieces += [v] + windows(v, (1.5,), HOP)
            # Piece i goes to extractor i % threads; map keeps the order.
            xs += pool.map(lambda i: clip_stats(extractors[i % threads], pieces[i], plain), range(len(pieces)))
            ys += [label] * len(pieces)
        pool.shutdown()
        for ex in extractors:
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


def heldout_check(corpus: str, runtime: str, mu: np.ndarray, w: np.ndarray, plain: bool,
                  seed: int = CHECK_SEED) -> dict:
    """The fit judged on what it never saw, through the library's features
    (the probe) and scored here: the held-out voices' sentences s14-s19,
    under each of augment.CONDITIONS, against one clean enrolment vector
    per voice of the corpus (the normalised mean of its s00-s13), as
    bench/voices.py ranks them through the service. Per condition:
    the mean cosine of a degraded clip with its clean original, top-1, and
    the equal error rate over pairs of a clean and a degraded clip of
    different clips (with its threshold). The degradations draw from one
    generator in the order bench/voices.py draws them."""
    rows = read_corpus(corpus)
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.onnx")
        onnx.save(probe_model(plain), probe)
        ex = Extractor(runtime, probe)

        def embed(samples: np.ndarray) -> np.ndarray:
            v = (clip_stats(ex, samples.astype(np.float32), plain) - mu) @ w
            return v / np.linalg.norm(v)

        voices = sorted({r[0] for r in rows})
        enrol = {v: np.zeros(DIM) for v in voices}
        tests = []
        for voice, n, path, vsplit, ssplit in rows:
            if ssplit == "train":
                enrol[voice] += embed(read_wav(path))
            elif vsplit == "heldout":
                tests.append((voice, read_wav(path).astype(np.float64)))
        names = list(enrol)
        enrolled = np.array([enrol[v] / np.linalg.norm(enrol[v]) for v in names])
        labels = np.array([voice for voice, _ in tests])
        clean = np.array([embed(x) for _, x in tests])
        rng = np.random.default_rng(seed)
        figures = {}
        for name in augment.CONDITIONS:
            got = np.array([embed(augment.condition(x, name, rng)) for _, x in tests])
            scores = clean @ got.T
            same_voice = labels[:, None] == labels[None, :]
            off = ~np.eye(len(tests), dtype=bool)
            e, t = equal_error_rate(scores[same_voice & off], scores[~same_voice])
            first = np.array(names)[np.argmax(got @ enrolled.T, axis=1)]
            figures[name] = {"cos": float(np.mean(np.sum(clean * got, axis=1))),
                             "top1": float(np.mean(first == labels)), "eer": e, "threshold": t}
        ex.close()
    return figures


def equal_error_rate(same: np.ndarray, diff: np.ndarray) -> tuple[float, float]:
    """Equal error rate and its threshold, as bench/voices.py counts them:
    a pair is accepted at a score of at least the threshold; every score is
    tried; the one where the two error rates are closest wins (the highest
    on a tie)."""
    ss, sd = np.sort(same), np.sort(diff)
    t = np.unique(np.concatenate([same, diff]))[::-1]
    far = (len(sd) - np.searchsorted(sd, t, side="left")) / len(sd)
    frr = np.searchsorted(ss, t, side="left") / len(ss)
    best = int(np.argmin(np.abs(far - frr)))
    return float((far[best] + frr[best]) / 2), float(t[best])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corpus", required=True, help="made by make_voices.py")
    ap.add_argument("--runtime", required=True, help="holds libonnxruntime.so, libsherpa-onnx-c-api.so")
    ap.add_argument("--out", required=True, help="ONNX file to write")
    ap.add_argument("--plain", action="store_true",
                    help="fit the first stand-in instead: all frames, no degraded copies, 13 voices")
    ap.add_argument("--check", action="store_true",
                    help="then judge the fit on the held-out voices under each condition")
    args = ap.parse_args()
    x, y = training_stats(args.corpus, args.runtime, args.plain)
    mu, w = fit(x, y, PLAIN_SHRINK if args.plain else SHRINK)
    with open(args.out, "wb") as f:
        f.write(speaker_model(mu, w, args.plain).SerializeToString())
    if args.check:
        figures = heldout_check(args.corpus, args.runtime, mu, w, args.plain)
        print(f"{'condition':<16} {'cos orig':>8} {'top-1':>7} {'EER':>7} {'threshold':>9}")
        for name, f in figures.items():
            print(f"{name:<16} {f['cos']:8.4f} {100 * f['top1']:6.1f}% {100 * f['eer']:6.2f}% "
                  f"{f['threshold']:9.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
