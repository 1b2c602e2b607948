#!/usr/bin/env python3
"""The voices store measured through the real server (build/tindrel), in one
run, side by side:

  /usr/bin/python3 bench/voice_store.py [--voices 100000] [--crash 10000] [--rounds 200]

1. Enrolment: --voices distinct voices through POST /v1/voices/{name} with
   {"embedding"} bodies into SQLite (WAL, synchronous=FULL: every answer is
   durable), by wrk with 32 connections; embeddings per second.
2. Identify against those voices: POST /v1/identify with an embedding, one
   at a time; the server's own time per request (its request-duration
   histogram for the route, so the client and the network are not counted;
   no model runs: the embedding is the body) and the search alone
   (tindrel_voice_search_seconds).
3. Crash: --crash enrolments by 8 clients, kill -9 half-way, restart: every
   enrolment answered 200 must be listed with one sample, and nothing else
   half-made.
4. Two servers on one PostgreSQL (a throwaway cluster, scripts/pg_cluster.sh)
   under background enrol/identify load: --rounds times, enrol on A and time
   until B's identify names it (median, max); delete on A and ask B at once:
   any answer naming the deleted voice is counted.

Search beside FAISS (1 000 000 voices) is bench/search_faiss.cpp.
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
BIN = os.path.join(ROOT, "build", "tindrel")
DEPS = os.path.join(ROOT, ".deps")
ENV = dict(os.environ, SPEAKER_MODEL_DIR=os.path.join(DEPS, "model"), SPEAKER_RUNTIME_DIR=os.path.join(DEPS, "runtime"))
for k in ("SPEAKER_API_KEYS", "SPEAKER_VOICES", "SPEAKER_VOICE_OWNERS"):
    ENV.pop(k, None)


def unit(rng):
    v = [rng.gauss(0, 1) for _ in range(192)]
    n = sum(x * x for x in v) ** 0.5
    return [round(x / n, 6) for x in v]


class Server:
    def __init__(self, tmp, voices, tag):
        self.port_file = os.path.join(tmp, "port-" + tag)
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        self.err = open(os.path.join(tmp, "log-" + tag), "wb")
        self.p = subprocess.Popen([BIN, "serve", "--local", "--port-file", self.port_file, "--voices", voices],
                                  env=ENV, stdout=subprocess.DEVNULL, stderr=self.err)
        for _ in range(3000):
            if os.path.exists(self.port_file) and open(self.port_file).read().strip():
                break
            if self.p.poll() is not None:
                sys.exit("server exited: " + open(self.err.name).read())
            time.sleep(0.01)
        self.port = int(open(self.port_file).read())

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def stop(self, sig=signal.SIGTERM):
        self.p.send_signal(sig)
        self.p.wait()


def call(conn, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    return r.status, r.read()


def metric(port, name, label=None):
    c = http.client.HTTPConnection("127.0.0.1", port)
    _, text = call(c, "GET", "/metrics")
    total = 0.0
    for line in text.decode().splitlines():
        if line.startswith(name) and (label is None or label in line) and not line.startswith("#"):
            head = line.split(" ")[0]
            if head == name or head.startswith(name + "{"):
                total += float(line.split(" ")[-1])
    return total


WRK_LUA = r"""
local bodies = {}
local thread_id = 0
local counter = 0
local ids = 0
function setup(thread)
  ids = ids + 1
  thread:set("thread_id", ids)
end
function init(args)
  math.randomseed(thread_id * 7919)
  for b = 1, 64 do
    local v = {}
    local ss = 0
    for i = 1, 192 do v[i] = math.random() - 0.5; ss = ss + v[i] * v[i] end
    for i = 1, 192 do v[i] = string.format("%.6f", v[i] / math.sqrt(ss)) end
    bodies[b] = '{"embedding":[' .. table.concat(v, ",") .. ']}'
  end
end
function request()
  counter = counter + 1
  return wrk.format("POST", "/v1/voices/w" .. thread_id .. "-" .. RUN .. "-" .. counter,
    {["Content-Type"] = "application/json"}, bodies[counter % 64 + 1])
end
"""


def enrolment(tmp, want):
    db = os.path.join(tmp, "enrol.db")
    s = Server(tmp, db, "enrol")
    script = os.path.join(tmp, "enrol.lua")
    rates = []
    run = 0
    while metric(s.port, "tindrel_voices") < want:
        run += 1
        with open(script, "w") as f:
            f.write(WRK_LUA.replace("RUN", '"%d"' % run))
        before = metric(s.port, "tindrel_voices")
        out = subprocess.run(["wrk", "-t2", "-c32", "-d10s", "-s", script, "http://127.0.0.1:%d" % s.port],
                             capture_output=True, text=True).stdout
        after = metric(s.port, "tindrel_voices")
        m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        rates.append(float(m.group(1)) if m else 0.0)
        print("  wrk run %d: %.0f enrolments/s, %d voices now%s" % (
            run, rates[-1], after, ", %s non-2xx" % non2xx.group(1) if non2xx else ""), flush=True)
        if after == before:
            break
    return s, rates


def identify(s, n, rng):
    c = s.conn()
    for _ in range(5):
        call(c, "POST", "/v1/identify?top=10", json.dumps({"embedding": unit(rng)}))
    d0 = metric(s.port, "tindrel_http_request_duration_seconds_sum", 'route="/v1/identify"')
    c0 = metric(s.port, "tindrel_http_request_duration_seconds_count", 'route="/v1/identify"')
    s0 = metric(s.port, "tindrel_voice_search_seconds_sum")
    n0 = metric(s.port, "tindrel_voice_search_seconds_count")
    def cpu():
        with open("/proc/%d/stat" % s.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    cpu0 = cpu()
    client = []
    for _ in range(n):
        body = json.dumps({"embedding": unit(rng)})
        t = time.perf_counter()
        status, _ = call(c, "POST", "/v1/identify?top=10", body)
        client.append(time.perf_counter() - t)
        assert status == 200
    d1 = metric(s.port, "tindrel_http_request_duration_seconds_sum", 'route="/v1/identify"')
    c1 = metric(s.port, "tindrel_http_request_duration_seconds_count", 'route="/v1/identify"')
    s1 = metric(s.port, "tindrel_voice_search_seconds_sum")
    n1 = metric(s.port, "tindrel_voice_search_seconds_count")
    cpu1 = cpu()
    return (d1 - d0) / (c1 - c0), (s1 - s0) / (n1 - n0), statistics.median(client), (cpu1 - cpu0) / n


def crash(tmp, total):
    db = os.path.join(tmp, "crash.db")
    s = Server(tmp, db, "crash")
    acked, lock, nxt = [], threading.Lock(), [0]
    rng = random.Random(3)
    bodies = [json.dumps({"embedding": unit(rng)}) for _ in range(32)]

    def client():
        c = s.conn()
        while True:
            with lock:
                if nxt[0] >= total:
                    return
                i = nxt[0]
                nxt[0] += 1
            try:
                status, _ = call(c, "POST", "/v1/voices/c%d" % i, bodies[i % 32])
            except Exception:
                return
            if status == 200:
                with lock:
                    acked.append("c%d" % i)

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    while True:
        with lock:
            if len(acked) >= total // 2:
                break
        time.sleep(0.001)
    s.stop(signal.SIGKILL)
    for t in threads:
        t.join()
    s2 = Server(tmp, db, "crash2")
    _, body = call(s2.conn(), "GET", "/v1/voices")
    listed = {v["name"]: v["samples"] for v in json.loads(body)["voices"]}
    s2.stop()
    missing = [n for n in acked if n not in listed]
    half = [n for n, k in listed.items() if k != 1]
    return len(acked), len(listed), len(missing), len(half)


def replicas(tmp, rounds):
    if shutil.which("runuser") is None or not os.path.isdir("/usr/lib/postgresql"):
        return None
    pgdir = os.path.join(tmp, "pg")
    os.makedirs(pgdir)
    os.chmod(tmp, 0o755)
    url = subprocess.run(["bash", os.path.join(ROOT, "scripts/pg_cluster.sh"), "start", pgdir + "/c"],
                         capture_output=True, text=True, check=True).stdout.strip()
    try:
        a = Server(tmp, url, "pga")
        b = Server(tmp, url, "pgb")
        stop = threading.Event()
        rng = random.Random(5)

        def load(server, tag):
            c = server.conn()
            r = random.Random(tag)
            i = 0
            while not stop.is_set():
                i += 1
                call(c, "POST", "/v1/voices/load-%s-%d" % (tag, i % 500), json.dumps({"embedding": unit(r)}))
                call(c, "POST", "/v1/identify", json.dumps({"embedding": unit(r)}))
                if i % 5 == 0:
                    call(c, "DELETE", "/v1/voices/load-%s-%d" % (tag, (i * 7) % 500))

        bg = [threading.Thread(target=load, args=(a, "a")), threading.Thread(target=load, args=(b, "b"))]
        for t in bg:
            t.start()
        ca, cb = a.conn(), b.conn()
        seen_after, stale = [], 0
        for i in range(rounds):
            v = unit(rng)
            name = "r%d-%d" % (os.getpid(), i)
            status, _ = call(ca, "POST", "/v1/voices/" + name, json.dumps({"embedding": v}))
            assert status == 200
            t0 = time.perf_counter()
            while True:
                _, body = call(cb, "POST", "/v1/identify?top=1", json.dumps({"embedding": v}))
                if ('"name":"%s"' % name) in body.decode():
                    break
                if time.perf_counter() - t0 > 10:
                    break
            seen_after.append(time.perf_counter() - t0)
            status, _ = call(ca, "DELETE", "/v1/voices/" + name)
            assert status == 200
            _, body = call(cb, "POST", "/v1/identify?top=10", json.dumps({"embedding": v}))
            _, one = call(cb, "GET", "/v1/voices/" + name)
            if name in body.decode() or b'"embedding"' in one:
                stale += 1
        stop.set()
        for t in bg:
            t.join()
        a.stop()
        b.stop()
        return statistics.median(seen_after), max(seen_after), stale
    finally:
        subprocess.run(["bash", os.path.join(ROOT, "scripts/pg_cluster.sh"), "stop", pgdir + "/c"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--voices", type=int, default=100000)
    ap.add_argument("--crash", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--identify", type=int, default=300)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="voice-store-bench-")
    try:
        print("1. enrolment into SQLite through the route (durable), wrk -t2 -c32", flush=True)
        s, rates = enrolment(tmp, args.voices)
        n = metric(s.port, "tindrel_voices")
        print("   %.0f enrolments/s (median of %d runs); %d voices      target >= 5000/s" % (
            statistics.median(rates), len(rates), n), flush=True)
        server_s, search_s, client_s, cpu_s = identify(s, args.identify, random.Random(9))
        s.stop()
        print("2. identify against %d voices, top-10, %d queries" % (n, args.identify))
        print("   server-side %.3f ms per request (search alone %.3f ms; client round trip %.3f ms)   target <= 5 ms"
              % (server_s * 1e3, search_s * 1e3, client_s * 1e3))
    print("   the server's CPU time per request: %.3f ms (all its threads; on a busy machine the wall clock"
          " above also counts other processes' turns)" % (cpu_s * 1e3), flush=True)
        acked, listed, missing, half = crash(tmp, args.crash)
        print("3. kill -9 during %d enrolments: %d answered 200, %d listed after restart, %d answered but missing, "
              "%d half-made" % (args.crash, acked, listed, missing, half), flush=True)
        r = replicas(tmp, args.rounds)
        if r is None:
            print("4. replicas: skipped (no PostgreSQL server installed)")
        else:
            print("4. two servers on one PostgreSQL, %d rounds under enrol/identify/delete load: seen by the other "
                  "after median %.1f ms, max %.1f ms (target <= 1000 ms); answers naming a deleted voice: %d"
                  % (args.rounds, r[0] * 1e3, r[1] * 1e3, r[2]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
