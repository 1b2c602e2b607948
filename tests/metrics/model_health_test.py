#!/usr/bin/env python3
"""GET /api/health tells the truth about the model, through a real `tindrel
serve` and the real runtime.

A model directory whose model loads but answers NaN for every clip (the test
model with its output multiplied by NaN, made here with Debian's python3-onnx)
serves 503 with the status "model_failing" and the check's error, every
embedding fails, and the metric tindrel_model_healthy is 0. The test model
itself keeps the health answer's bytes and shows tindrel_model_healthy 1.

  python3 tests/metrics/model_health_test.py --tindrel build/tindrel --deps .deps
"""

import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import onnx
from onnx import helper, TensorProto

ARGS = None
MODEL_FILE = "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx"


def nan_model(src, dst):
    """The model at `src` with its output multiplied by NaN, written to `dst`."""
    m = onnx.load(src)
    g = m.graph
    out = g.output[0].name
    for node in g.node:
        node.output[:] = [out + "_finite" if o == out else o for o in node.output]
    g.initializer.append(helper.make_tensor("nan_factor", TensorProto.FLOAT, [], [float("nan")]))
    g.node.append(helper.make_node("Mul", [out + "_finite", "nan_factor"], [out]))
    onnx.checker.check_model(m)
    onnx.save(m, dst)


class Server:
    def __init__(self, model_dir, tmp):
        self.port_file = os.path.join(tmp, "port")
        env = dict(os.environ, SPEAKER_MODEL_DIR=model_dir,
                   SPEAKER_RUNTIME_DIR=os.path.join(ARGS.deps, "runtime"))
        env.pop("SPEAKER_API_KEYS", None)
        self.log = open(os.path.join(tmp, "serve.log"), "w+")
        self.proc = subprocess.Popen([ARGS.tindrel, "serve", "--local", "--port-file", self.port_file],
                                     env=env, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 30
        while time.time() < deadline and not (os.path.exists(self.port_file) and os.path.getsize(self.port_file)):
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, dict(r.getheaders()), data

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def metric(text, name):
    for line in text.decode().splitlines():
        if line.startswith(name + " "):
            return line.split()[1]
    return None


class ModelHealth(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tindrel-health-")
        with open(os.path.join(ARGS.deps, "fixtures", "male_1.wav"), "rb") as f:
            self.clip = f.read()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_model_that_cannot_embed_is_reported(self):
        model_dir = os.path.join(self.tmp, "nan-model")
        os.mkdir(model_dir)
        nan_model(os.path.join(ARGS.deps, "model", MODEL_FILE), os.path.join(model_dir, MODEL_FILE))
        server = Server(model_dir, self.tmp)
        try:
            status, headers, body = server.request("GET", "/api/health")
            self.assertEqual(status, 503, body)
            self.assertEqual(headers.get("Content-Type"), "application/json")
            self.assertEqual(json.loads(body), {
                "auth": False, "dim": 192, "model": "speaker-eres2net", "status": "model_failing",
                "error": "model check: model returned non-finite values", "version": "0.1.0"})
            status, _, body = server.request("POST", "/v1/embed", self.clip, {"Content-Type": "audio/wav"})
            self.assertEqual(status, 500, body)
            self.assertEqual(json.loads(body)["error"]["code"], "embed_failed")
            status, _, body = server.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(metric(body, "tindrel_model_healthy"), "0")
            # The health command reports it as a failure.
            probe = subprocess.run([ARGS.tindrel, "health", "--url", f"http://127.0.0.1:{server.port}"],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(probe.returncode, 1)
            self.assertIn("health: HTTP 503: ", probe.stderr)
        finally:
            server.stop()

    def test_a_working_model_keeps_the_answer(self):
        server = Server(os.path.join(ARGS.deps, "model"), self.tmp)
        try:
            status, _, body = server.request("GET", "/api/health")
            self.assertEqual(status, 200)
            self.assertEqual(body, b'{"auth":false,"dim":192,"model":"speaker-eres2net","status":"ok","version":"0.1.0"}\n')
            status, _, body = server.request("GET", "/metrics")
            self.assertEqual(metric(body, "tindrel_model_healthy"), "1")
        finally:
            server.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tindrel", required=True)
    parser.add_argument("--deps", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
