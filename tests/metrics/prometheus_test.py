#!/usr/bin/env python3
"""A real Prometheus scrapes a real `tindrel serve` and sees the traffic sent.

The server runs in hosted mode on loopback with a small memory budget, so
that an upload beside others that hold most of it is answered 503 busy. Prometheus (Debian's package) runs
on loopback too, with its own storage in a temporary directory, the scrape
config docs/deploy.md shows for hosted mode (a bearer key) and a one-second
interval. The test sends known traffic: embeds, scores, a 404, a 401 and
503s; then it asks Prometheus's HTTP API for the counters and a histogram
quantile and holds them against what was sent and against the server's own
exposition. `promtool check metrics` lints a scrape taken after the traffic.

  python3 tests/metrics/prometheus_test.py --tindrel build/tindrel --deps .deps

With TINDREL_ANSWERS set, every answer received is appended to that file as
one JSON line (method, path, status, content_type, body), for the OpenAPI
answer check (tests/openapi/check_answers.mjs).
"""

import argparse
import hashlib
import http.client
import json
import re
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

ARGS = None
KEY = "metrics-test-key"
EMBEDS, SCORES, BUSY = 5, 7, 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline):
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def record(method, path, status, headers, body):
    out = os.environ.get("TINDREL_ANSWERS")
    if not out:
        return
    line = {"method": method, "path": path, "status": status,
            "content_type": headers.get("Content-Type", ""),
            "headers": {k.lower(): v for k, v in headers.items()},
            "body": body.decode("utf-8", "replace")}
    with open(out, "a") as f:
        f.write(json.dumps(line) + "\n")


def request(port, method, target, body=None, headers=None, expect_continue=False):
    """One request on its own connection: (status, headers, body, seconds)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.monotonic()
    h = dict(headers or {})
    if expect_continue:
        # Only the head goes out; a refusal comes before any body byte.
        conn.putrequest(method, target)
        for k, v in h.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body)))
        conn.putheader("Expect", "100-continue")
        conn.endheaders()
    else:
        conn.request(method, target, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    took = time.monotonic() - start
    conn.close()
    got = dict(r.getheaders())
    record(method, urllib.parse.urlsplit(target).path, r.status, got, data)
    return r.status, got, data, took


class PrometheusScrape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("TINDREL_ANSWERS"):
            open(os.environ["TINDREL_ANSWERS"], "w").close()
        cls.tmp = tempfile.mkdtemp(prefix="tindrel-prom-")
        cls.procs = []
        deps = ARGS.deps
        cls.port = free_port()
        env = dict(os.environ, SPEAKER_API_KEYS=KEY, SPEAKER_MEMORY_BUDGET="1M",
                   SPEAKER_MODEL_DIR=os.path.join(deps, "model"),
                   SPEAKER_RUNTIME_DIR=os.path.join(deps, "runtime"))
        cls.serve_log = open(os.path.join(cls.tmp, "serve.log"), "w+")
        cls.procs.append(subprocess.Popen([ARGS.tindrel, "serve", "--listen", f"127.0.0.1:{cls.port}"],
                                          env=env, stdout=subprocess.DEVNULL, stderr=cls.serve_log))
        if not wait_port(cls.port, time.time() + 20):
            raise RuntimeError("tindrel serve did not start")

        # The hosted-mode scrape config of docs/deploy.md, with a short interval.
        key_file = os.path.join(cls.tmp, "key")
        with open(key_file, "w") as f:
            f.write(KEY)
        config = os.path.join(cls.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tindrel
    authorization:
      type: Bearer
      credentials_file: {key_file}
    static_configs:
      - targets: ["127.0.0.1:{cls.port}"]
""")
        cls.prom_port = free_port()
        cls.prom_log = open(os.path.join(cls.tmp, "prometheus.log"), "w+")
        cls.procs.append(subprocess.Popen(
            [ARGS.prometheus, f"--config.file={config}", f"--storage.tsdb.path={cls.tmp}/tsdb",
             f"--web.listen-address=127.0.0.1:{cls.prom_port}", "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=cls.prom_log, cwd=cls.tmp))
        if not wait_port(cls.prom_port, time.time() + 30):
            raise RuntimeError("prometheus did not start")
        cls.send_traffic()
        cls.voices_round_trip(env)

    @classmethod
    def voices_round_trip(cls, env):
        """The voices routes once each, on a server of their own with a
        store and the default budget, for the answers' record."""
        port = free_port()
        env = dict(env, SPEAKER_VOICES=os.path.join(cls.tmp, "voices.db"))
        env.pop("SPEAKER_MEMORY_BUDGET", None)
        proc = subprocess.Popen([ARGS.tindrel, "serve", "--listen", f"127.0.0.1:{port}"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_port(port, time.time() + 20):
                raise RuntimeError("tindrel serve with voices did not start")
            auth = {"Authorization": "Bearer " + KEY}
            vec = json.dumps({"embedding": [1.0] + [0.0] * 191}).encode()
            js = {**auth, "Content-Type": "application/json"}
            for method, target, body in [("POST", "/v1/voices/Ann%20Lee", vec), ("GET", "/v1/voices", None),
                                         ("GET", "/v1/voices/Ann%20Lee", None),
                                         ("POST", "/v1/voices/Ann%20Lee/verify", vec),
                                         ("POST", "/v1/identify?top=3", vec),
                                         ("DELETE", "/v1/voices/Ann%20Lee", None)]:
                status, _, data, _ = request(port, method, target, body, js if body else auth)
                assert status == 200, (method, target, status, data)
        finally:
            proc.terminate()
            proc.wait(timeout=10)

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.terminate()
        for p in cls.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        cls.serve_log.close()
        cls.prom_log.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def budget_in_use(cls, auth):
        _, _, body, _ = request(cls.port, "GET", "/metrics", None, auth)
        held = [line for line in body.decode().splitlines() if line.startswith("tindrel_memory_budget_in_use_bytes ")]
        return float(held[0].split()[1]) if held else 0

    @classmethod
    def settle(cls, auth):
        """Waits until the server has seen the last connection close and
        given its share back (a scrape's own head holds a little)."""
        deadline = time.time() + 20
        while cls.budget_in_use(auth) >= 65536 and time.time() < deadline:
            time.sleep(0.02)

    @classmethod
    def send_traffic(cls):
        auth = {"Authorization": "Bearer " + KEY}
        with open(os.path.join(ARGS.deps, "fixtures", "male_1.wav"), "rb") as f:
            cls.clip = f.read()
        cls.clip_seconds = (len(cls.clip) - 44) / 2 / 16000
        cls.score_times = []
        for _ in range(EMBEDS):
            cls.settle(auth)
            status, _, _, _ = request(cls.port, "POST", "/v1/embed", cls.clip, {**auth, "Content-Type": "audio/wav"})
            assert status == 200, status
        pair = cls.pair = json.dumps({"a": [1, 0, 0.5], "b": [0.6, 0.8, 0.1]}).encode()
        for _ in range(SCORES):
            status, _, _, took = request(cls.port, "POST", "/v1/score", pair, {**auth, "Content-Type": "application/json"})
            assert status == 200, status
            cls.score_times.append(took)
        status, _, _, _ = request(cls.port, "GET", "/nope", None, auth)
        assert status == 404, status
        status, _, _, _ = request(cls.port, "POST", "/v1/score", pair)  # no key
        assert status == 401, status
        # Memory really short: three uploads that stop part way hold 600 kB
        # of the 1 MiB budget with the bytes they sent, so an embed whose
        # whole body arrived finds no room for its four times the body.
        cls.settle(auth)
        holders = []
        for _ in range(3):
            h = socket.create_connection(("127.0.0.1", cls.port), timeout=30)
            h.sendall((f"POST /v1/diarize HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {KEY}\r\n"
                       "Content-Type: audio/pcm\r\nContent-Length: 229376\r\n\r\n").encode() + b"\0" * 200000)
            holders.append(h)
        deadline = time.time() + 20
        while cls.budget_in_use(auth) < 600000 and time.time() < deadline:
            time.sleep(0.02)
        for _ in range(BUSY):
            status, _, _, _ = request(cls.port, "POST", "/v1/embed", cls.clip, {**auth, "Content-Type": "audio/wav"})
            assert status == 503, status
        for h in holders:
            h.close()
        cls.sent_at = time.time()

    def query(self, expr):
        url = f"http://127.0.0.1:{self.prom_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]["result"]

    def value(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def wait_for(self, expr, want, seconds=30):
        """Polls until `expr` has the value `want` (a scrape after the traffic)."""
        deadline = time.time() + seconds
        got = None
        while time.time() < deadline:
            got = self.value(expr)
            if got == want:
                return got
            time.sleep(0.25)
        return got

    def scrape(self, headers=None):
        return request(self.port, "GET", "/metrics", None, headers)

    def test_counters_match_the_traffic(self):
        # The scrape that sees the last request sent sees them all.
        self.assertEqual(self.wait_for('sum(tindrel_http_busy_responses_total{job="tindrel",route="/v1/embed"})', BUSY),
                         BUSY)
        cases = [
            ('tindrel_http_requests_total{route="/v1/embed",method="POST",code="200"}', EMBEDS),
            ('tindrel_http_requests_total{route="/v1/score",method="POST",code="200"}', SCORES),
            ('tindrel_http_requests_total{route="/v1/score",method="POST",code="401"}', 1),
            ('tindrel_http_requests_total{route="other",method="GET",code="404"}', 1),
            ('tindrel_http_requests_total{route="/v1/embed",method="POST",code="503"}', BUSY),
            ('tindrel_http_requests_total{route="/v1/embed",method="POST",code="415"}', 0),
            ('tindrel_http_busy_responses_total{route="/v1/embed"}', BUSY),
            ("tindrel_model_runs_total", EMBEDS),
            ('sum(tindrel_http_request_duration_seconds_count{route="/v1/score"})', SCORES + 1),
            ('tindrel_http_request_duration_seconds_count{route="/v1/score",method="POST",code="200"}', SCORES),
            ('tindrel_memory_budget_bytes', 1 << 20),
            ('tindrel_model_healthy', 1),
            ('tindrel_build_info{version="0.1.0",model="speaker-eres2net",model_sha256="%s",detector="silero-vad"}'
             % self.model_digest(), 1),
        ]
        for expr, want in cases:
            with self.subTest(expr):
                self.assertEqual(self.value(expr), want)
        # Bodies: every score body was read whole (the one refused for its
        # key was answered from its head). Every embed body that was answered
        # was read whole; a refused one is read whole when its share runs
        # out after the body, and only in part when it runs out during it.
        self.assertEqual(self.value('tindrel_http_request_body_bytes_total{route="/v1/score"}'),
                         SCORES * len(self.pair))
        embed_bytes = self.value('tindrel_http_request_body_bytes_total{route="/v1/embed"}')
        self.assertGreaterEqual(embed_bytes, EMBEDS * len(self.clip))
        self.assertLessEqual(embed_bytes, (EMBEDS + BUSY) * len(self.clip))
        self.assertAlmostEqual(self.value('tindrel_audio_seconds_total{route="/v1/embed"}'),
                               EMBEDS * self.clip_seconds, places=6)
        self.assertGreater(self.value("tindrel_model_run_seconds_total"), 0)
        self.assertGreater(self.value('tindrel_http_response_body_bytes_total{route="/v1/embed"}'), EMBEDS * 192 * 2)
        for name in ("process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                     "process_start_time_seconds"):
            with self.subTest(name):
                self.assertGreater(self.value(name) or 0, 0)
        start = self.value("process_start_time_seconds")
        self.assertLess(abs(start - time.time()), 120)

    def test_histogram_quantile_matches_the_exposition(self):
        series = 'route="/v1/score",method="POST",code="200"'
        self.assertEqual(self.wait_for('tindrel_http_request_duration_seconds_count{%s}' % series, SCORES), SCORES)
        expr = 'histogram_quantile(0.9, tindrel_http_request_duration_seconds_bucket{%s})' % series
        q = self.value(expr)
        # The same quantile computed here from the server's own buckets, as
        # Prometheus computes it (linear within the bucket).
        status, _, body, _ = self.scrape({"Authorization": "Bearer " + KEY})
        self.assertEqual(status, 200)
        buckets = []
        for line in body.decode().splitlines():
            if line.startswith('tindrel_http_request_duration_seconds_bucket{' + series + ","):
                le = line.split('le="')[1].split('"')[0]
                buckets.append((math.inf if le == "+Inf" else float(le), float(line.rsplit(" ", 1)[1])))
        total = buckets[-1][1]
        rank = 0.9 * total
        lower, below = 0.0, 0.0
        want = None
        for bound, count in buckets:
            if count >= rank:
                want = lower + (bound - lower) * (rank - below) / (count - below) if count > below else bound
                break
            lower, below = bound, count
        self.assertIsNotNone(q)
        self.assertAlmostEqual(q, want, places=9)
        # And the server's time is within the time the client saw.
        self.assertLessEqual(q, next(b for b, _ in buckets if b >= max(self.score_times)))

    def model_digest(self):
        model_dir = os.path.join(ARGS.deps, "model")
        name = next(f for f in os.listdir(model_dir) if f.startswith("3dspeaker"))
        with open(os.path.join(model_dir, name), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_every_declared_answer_has_its_series(self):
        # Each route's answers that docs/openapi.json declares are series
        # from the start (at zero before their first request), and the
        # series the server starts with are those answers.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "openapi.json")) as f:
            doc = json.load(f)
        declared = set()
        for path, ops in doc["paths"].items():
            # A path with a parameter under the page is the page's route.
            route = "/ui/" if path.startswith("/ui/{") else path
            # The paths of one voice are one route family.
            if path.startswith("/v1/voices/{"):
                route = "/v1/voices/{name}"
            for method, op in ops.items():
                if method in ("get", "post"):
                    declared |= {(route, method.upper(), code) for code in op["responses"]}
        status, _, body, _ = self.scrape({"Authorization": "Bearer " + KEY})
        self.assertEqual(status, 200)
        series = set()
        for line in body.decode().splitlines():
            if line.startswith("tindrel_http_requests_total{"):
                # Label values may hold braces ("/v1/voices/{name}").
                labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', line[:line.rindex("}") + 1]))
                series.add((labels["route"], labels["method"], labels["code"]))
        self.assertEqual(declared - series, set())
        expected_at_start = {s for s in series if s[0] != "other" and s[1] in ("GET", "POST")}
        self.assertEqual(expected_at_start - declared, set())

    def test_scrape_is_keyed_unlogged_and_lint_clean(self):
        status, headers, _, _ = self.scrape()
        self.assertEqual(status, 401)
        self.assertEqual(headers.get("Www-Authenticate"), 'Bearer realm="tindrel"')
        status, headers, body, _ = self.scrape({"Authorization": "Bearer " + KEY})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        lint = subprocess.run([ARGS.promtool, "check", "metrics"], input=body, capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stdout.decode() + lint.stderr.decode())
        # Prometheus's own scrapes reached it with the key.
        self.assertEqual(self.wait_for('up{job="tindrel"}', 1), 1)
        self.serve_log.flush()
        self.serve_log.seek(0)
        log = self.serve_log.read()
        self.assertIn("path=/v1/score", log)
        self.assertNotIn("path=/metrics", log)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tindrel", required=True)
    parser.add_argument("--deps", required=True)
    parser.add_argument("--prometheus", default=shutil.which("prometheus") or "/usr/bin/prometheus")
    parser.add_argument("--promtool", default=shutil.which("promtool") or "/usr/bin/promtool")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
