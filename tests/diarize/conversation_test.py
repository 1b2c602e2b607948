#!/usr/bin/python3
"""One real conversation through the real program, library and stand-in
model: three held-out voices of the corpus take seven turns of held-out
sentences with half a second of silence between turns, and POST
/v1/diarize must find three speakers, one run of segments per turn, the
same speaker for every turn of one voice, and every run's ends within one
window (1.5 s) of the truth; with speakers=3, the same. Then the same
conversation with white noise at 20 dB SNR through the Silero speech model
(the energy gate takes the pauses for speech, and their noise for another
speaker): the same checks, and no
segment deep inside a pause. And the fallback: without the speech model,
or with a damaged one, the server answers with the energy gate and its log
says which, once.

  /usr/bin/python3 tests/diarize/conversation_test.py --tindrel build/tindrel --deps .deps
"""
import argparse
import array
import importlib.util
import json
import os
import re
import shutil
import sys
import tempfile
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
# White noise at 20 dB SNR: the energy gate takes its pauses for speech,
# runs of another speaker; the speech model does not.
NOISE_SNR = 20


def conversation():
    corpus = diarize.Corpus(DEPS)
    samples, truth = array.array("h"), []
    for voice, sentence in TURNS:
        start = len(samples)
        samples += corpus.speech(voice, sentence)
        truth.append((start / diarize.RATE, len(samples) / diarize.RATE, voice))
        samples += array.array("h", bytes(2 * diarize.RATE // 2))
    return samples, truth


def runs(segments):
    """A pause inside a turn splits its segment; the turn is the run of one
    speaker's segments."""
    got = []
    for seg in segments:
        if got and got[-1]["speaker"] == seg["speaker"]:
            got[-1] = dict(got[-1], end=seg["end"])
        else:
            got.append(dict(seg))
    return got


class Conversation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        samples, cls.truth = conversation()
        noisy = diarize.add_noise(samples, cls.truth, NOISE_SNR, 1)
        cls.tmp = tempfile.mkdtemp(prefix="conversation-test.")
        cls.log = os.path.join(cls.tmp, "log")
        server = diarize.Server(TINDREL, DEPS, log=cls.log)
        try:
            body = diarize.wav_bytes(samples)
            cls.answers = {q: json.loads(server.post("/v1/diarize" + q, body)) for q in ("", "?speakers=3")}
            body = diarize.wav_bytes(noisy)
            cls.noisy = {q: json.loads(server.post("/v1/diarize" + q, body)) for q in ("", "?speakers=3")}
        finally:
            server.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check_turns(self, answer):
        self.assertEqual([s["speaker"] for s in answer["speakers"]], ["S1", "S2", "S3"])
        got = runs(answer["segments"])
        self.assertEqual(len(got), len(self.truth), answer["segments"])
        label_of = {}
        for seg, (start, end, voice) in zip(got, self.truth):
            self.assertLessEqual(abs(seg["start"] - start), WINDOW, (seg, start))
            self.assertLessEqual(abs(seg["end"] - end), WINDOW, (seg, end))
            self.assertEqual(label_of.setdefault(voice, seg["speaker"]), seg["speaker"], (seg, voice))
        self.assertEqual(len(set(label_of.values())), 3)

    def test_turns_found(self):
        for query, answer in self.answers.items():
            with self.subTest(query or "estimated"):
                self.check_turns(answer)

    def test_turns_found_in_noise(self):
        for query, answer in self.noisy.items():
            with self.subTest(query or "estimated"):
                self.check_turns(answer)
                # The half-second pauses between turns are silence to the
                # speech model: no segment covers the middle of one.
                for (_, end, _), (start, _, _) in zip(self.truth, self.truth[1:]):
                    middle = (end + start) / 2
                    for seg in answer["segments"]:
                        self.assertFalse(seg["start"] < middle - 0.05 and seg["end"] > middle + 0.05, (seg, middle))

    def test_speakers_add_up(self):
        for query, answer in list(self.answers.items()) + list(self.noisy.items()):
            with self.subTest(query or "estimated"):
                for sp in answer["speakers"]:
                    total = sum(s["end"] - s["start"] for s in answer["segments"] if s["speaker"] == sp["speaker"])
                    self.assertAlmostEqual(sp["seconds"], total, places=6)
                    self.assertEqual(len(sp["embedding"]), 192)
                    self.assertAlmostEqual(sum(x * x for x in sp["embedding"]), 1, places=5)

    def test_log_names_the_model(self):
        with open(self.log) as f:
            lines = [l for l in f if "msg=\"speech detection\"" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"detector=silero-vad model=\S+/silero_vad\.onnx\n$")


class Fallback(unittest.TestCase):
    """The energy gate when the model directory has no speech model, or one
    the program cannot use; the log says so once, at the first diarization."""

    def run_with(self, vad_bytes):
        tmp = tempfile.mkdtemp(prefix="fallback-test.")
        try:
            model_dir = os.path.join(tmp, "model")
            os.mkdir(model_dir)
            src = os.path.abspath(os.path.join(DEPS, "model"))
            for name in os.listdir(src):
                if name != "silero_vad.onnx":
                    os.symlink(os.path.join(src, name), os.path.join(model_dir, name))
            if vad_bytes is not None:
                with open(os.path.join(model_dir, "silero_vad.onnx"), "wb") as f:
                    f.write(vad_bytes)
            log = os.path.join(tmp, "log")
            samples, truth = conversation()
            server = diarize.Server(TINDREL, DEPS, model_dir=model_dir, log=log)
            try:
                body = diarize.wav_bytes(samples)
                answers = [json.loads(server.post("/v1/diarize", body)) for _ in range(2)]
            finally:
                server.close()
            with open(log) as f:
                lines = [l for l in f if "msg=\"speech detection\"" in l]
            return model_dir, answers, lines
        finally:
            shutil.rmtree(tmp)

    def test_cases(self):
        with open(os.path.join(DEPS, "model", "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx"), "rb") as f:
            speaker_model = f.read()
        cases = [
            ("absent", None, r'detector=energy-gate reason="no {dir}/silero_vad\.onnx"\n$'),
            ("random bytes", b"\x08\x07\xff\xff\xff", r'detector=energy-gate error="sherpa: could not load VAD '
                                                         r'model {dir}/silero_vad\.onnx: not an ONNX model'),
            ("a speaker model", speaker_model, r'detector=energy-gate error="sherpa: could not load VAD model '
                                               r'{dir}/silero_vad\.onnx: not a Silero VAD model'),
            ("empty", b"", r'detector=energy-gate error="sherpa: could not load VAD model {dir}/silero_vad\.onnx: '
                           r'empty file"'),
        ]
        for name, vad_bytes, want in cases:
            with self.subTest(name):
                model_dir, answers, lines = self.run_with(vad_bytes)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], want.format(dir=re.escape(model_dir)))
                # Still diarized, by the gate, the same twice.
                self.assertEqual(answers[0], answers[1])
                self.assertEqual([s["speaker"] for s in answers[0]["speakers"]], ["S1", "S2", "S3"])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--tindrel", default=TINDREL)
    ap.add_argument("--deps", default=DEPS)
    args, rest = ap.parse_known_args()
    TINDREL, DEPS = args.tindrel, args.deps
    unittest.main(argv=[sys.argv[0]] + rest)
