#!/usr/bin/env python3
"""Fault runs against a real `tindrel serve --local` (the test model and
runtime in .deps/), printing what happened:

  1. 200 idle keep-alive connections plus 50 that send their header one byte
     per second: a new client's health probe must still be answered at once,
     and the slow ones must be cut after 10 s;
  2. mutated bodies (every prefix of a WAV, random bytes under every media
     type, malformed JSON of many shapes, deep nesting, 64 MiB + 1 bodies
     with a declared length and chunked, a header block over 1 MiB): each
     gets its status and envelope, and the server answers the next request;
  3. SIGTERM (twice) during a long embedding: the request is answered, the
     process exits 0 and the port file is gone.

With --memory it runs the memory cases instead, on this build and, with
--before BIN, on an earlier one, and prints their figures side by side:
  A. 30 connections that declare 64 MiB bodies and send 130 bytes each:
     the RSS they hold;
  B. 30 clients at once, each with a 1 MiB head of 5-byte fields: peak RSS,
     a health probe's wait among them;
  C. under a 4 GiB address-space limit, 200 uploads of 32 MiB at once: how
     many got an answer (and which), how many a reset or nothing;
  D. RSS when idle, and 10 s after A, B and C's load has ended;
  E. a 676 KB raw body with ?window=0.5&hop=0.0000625&min_rms=0: status,
     time and peak RSS of that one request (given 15 s);
  F. with a 256 MiB budget, one 16 MiB score body of tiny candidates
     ("1234567":[1]) and one of 192-float candidates: status and peak RSS
     above idle of each.

With --attack it runs the memory budget's attack cases instead, likewise
side by side with --before:
  G. under a 1 GiB budget, 1000 connections that declare bodies of 64 MiB
     down to 1 byte and send nothing: how many were refused, a 21-byte and
     a 1 MiB score's status among them, RSS, when the server has closed
     them all;
  H. under a 64 MiB budget, 400 connections with 1 MiB heads of tiny fields
     and an unfinished body: peak RSS, a health probe's wait, RSS 2.5 s
     after they close;
  I. 50 chunked 8 MiB score bodies at once: RSS 2 s after;
  J. under a 64 MiB budget, a body declared at 64 MiB: status and message;
  K. a client that stops reading a large score answer for 25 s: RSS held
     8 s and 22 s in, and whether the server cut it off.


With --routes it runs what requests may build and ask of the model, on
this build and, with --before BIN, on an earlier one, side by side:
  G. one 64 MiB score body of 66 000 candidates named with 1 000 "<" each
     (written back as six bytes each): status, answer size, peak RSS above
     idle;
  H. two such bodies at once under SPEAKER_MEMORY_BUDGET=600M: statuses,
     peak RSS above idle;
  I. one candidate whose 64 MiB name of "<" has a bad vector: status, size
     of the refusal, peak RSS above idle;
  J. a score body with a 60 MB integer: status, time, size of the answer;
  K. 60 s of noise with ?window=30&hop=0.1, on /v1/diarize and /v1/embed:
     status and time (given 120 s).

With --convert it runs crafted recordings against convert=1 (files from
bench/crafted_recordings.py, a few hundred bytes to a few MB), likewise side
by side with --before; for each: status, CPU seconds of the server, peak
RSS against the budget, RSS after (idle footprint, 2.5 s later, once the
trimmer has run), each server under an 8 GiB address-space limit:
  L. a 914-byte MOV whose 42 chunks claim 2^31-1 PCM samples each, under a
     64 MiB budget: alone, 3 and 16 at once;
  M. a 10-minute FLAC at 1 MHz x 8 channels (300 kB), 64 MiB budget: alone
     and 3 at once; beside it 10 minutes at 384 kHz stereo, at 96 kHz x 8
     and at 16 kHz mono (the reference for CPU per output length);
  N. a FLAC of 1 hour in 13 kB, whole-clip embedding, 2 GiB budget: three
     one after another; then one of 4 hours in 50 kB;
  O. looped Vorbis pages (3.3 MB), 64 MiB budget;
  P. a FLAC alternating 48 / 44.1 kHz every 16 samples (1.2 MB);
  Q. 8 of M's 1 MHz files at once, 8 of P's, 8 of the 384 kHz stereo
     ones, 256 MiB budget.

Usage: python3 bench/faults.py   (after scripts/build.sh release)
       python3 bench/faults.py --memory [--before /path/to/old/tindrel]
       python3 bench/faults.py --attack [--before /path/to/old/tindrel]
       python3 bench/faults.py --routes [--before /path/to/old/tindrel]
       python3 bench/faults.py --convert [--before /path/to/old/tindrel]
"""
import json
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "tindrel")
DEPS = os.path.join(ROOT, ".deps")
FAILED = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILED.append(what)


def start(tmp, binary=None, preexec_fn=None, extra_env=None):
    env = dict(os.environ, SPEAKER_MODEL_DIR=os.path.join(DEPS, "model"),
               SPEAKER_RUNTIME_DIR=os.path.join(DEPS, "runtime"), **(extra_env or {}))
    port_file = os.path.join(tmp, "port")
    log = open(os.path.join(tmp, "serve.log"), "wb")
    proc = subprocess.Popen([binary or BIN, "serve", "--local", "--port-file", port_file], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                            preexec_fn=preexec_fn)
    for _ in range(300):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
            return proc, int(open(port_file).read()), port_file
        time.sleep(0.05)
    raise SystemExit("server did not start")


def exchange(port, raw, timeout=30):
    """Sends raw bytes, returns (status, body) of the answer, or (None, b"")."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sender = threading.Thread(target=lambda: _send(s, raw))
    sender.start()
    data = bytearray()  # answers of hundreds of MB: no quadratic copying
    head_end, length = -1, None
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
            if head_end < 0:
                head_end = data.find(b"\r\n\r\n")
                if head_end >= 0:
                    for line in bytes(data[:head_end]).split(b"\r\n")[1:]:
                        k, _, v = line.partition(b":")
                        if k.strip().lower() == b"content-length":
                            length = int(v)
            if head_end >= 0 and length is not None and len(data) - head_end - 4 >= length:
                break
    except (socket.timeout, ConnectionResetError):
        pass
    sender.join()
    s.close()
    if not data.startswith(b"HTTP/1.1 "):
        return None, b""
    return int(data[9:12]), bytes(data[head_end + 4:]) if head_end >= 0 else b""


def _send(s, raw):
    try:
        s.sendall(raw)
    except OSError:
        pass


def post(port, path, body, ctype=None, chunked=False):
    head = f"POST {path} HTTP/1.1\r\nHost: x\r\n"
    if ctype is not None:
        head += f"Content-Type: {ctype}\r\n"
    if chunked:
        head += "Transfer-Encoding: chunked\r\n\r\n"
        out = head.encode()
        step = 1 << 20
        for i in range(0, len(body), step):
            piece = body[i:i + step]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return exchange(port, out + b"0\r\n\r\n")
    return exchange(port, head.encode() + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)


def health(port):
    t = time.monotonic()
    status, _ = exchange(port, b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5)
    return status, (time.monotonic() - t) * 1000


def slow_clients(port):
    print("== 1. 200 idle keep-alive connections and 50 one-byte-per-second headers")
    idle = []
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(4096)
        idle.append(s)
    cut_after = []
    start = time.monotonic()

    def slow():
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(1.0)
        for b in b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 60:
            try:
                s.send(bytes([b]))
                if s.recv(1) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        cut_after.append(time.monotonic() - start)
        s.close()

    threads = [threading.Thread(target=slow) for _ in range(50)]
    for t in threads:
        t.start()
    time.sleep(2)
    status, ms = health(port)
    check(status == 200 and ms < 500, f"health probe among them: status {status} in {ms:.1f} ms")
    for t in threads:
        t.join()
    check(len(cut_after) == 50 and all(9 <= c <= 13 for c in cut_after),
          f"slow clients cut after {min(cut_after):.1f} to {max(cut_after):.1f} s")
    alive = 0
    for s in idle:
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
        alive += s.recv(4096).startswith(b"HTTP/1.1 200")
        s.close()
    check(alive == 200, f"idle keep-alive connections still served after 12 s: {alive}/200")


def mutated(port):
    print("== 2. mutated bodies")
    wav = open(os.path.join(DEPS, "fixtures", "male_1.wav"), "rb").read()
    rng = random.Random(7)
    counts = {}

    def expect(what, status, body, want_status, want_code):
        code = None
        try:
            code = json.loads(body)["error"]["code"] if status != 200 else "-"
        except (ValueError, KeyError, TypeError):
            code = "not an envelope"
        ok = status in want_status and (want_code is None or code in want_code)
        counts.setdefault(what, [0, 0])
        counts[what][0 if ok else 1] += 1
        if not ok:
            print(f"      {what}: status {status} code {code}")

    # Every prefix step of a WAV file.
    for n in list(range(0, 200)) + list(range(200, len(wav), 997)):
        s, b = post(port, "/v1/embed", wav[:n], "audio/wav")
        expect("truncated WAVs", s, b, (200, 415, 422), ("-", "unsupported_media", "too_short"))
    for ctype in ["audio/wav", "audio/wave", "audio/x-wav", "audio/vnd.wave", "audio/l16", "audio/pcm",
                  "application/octet-stream", None, "text/plain", "audio/wav; a=1; a=2", "audio/w@v"]:
        for size in (0, 1, 3, 17, 4000, 20000):
            body = bytes(rng.getrandbits(8) for _ in range(size))
            s, b = post(port, "/v1/embed", body, ctype)
            expect("random bytes under every media type", s, b, (200, 415, 422),
                   ("-", "unsupported_media", "too_short"))
    shapes = [b"", b"{", b"}", b"[", b"null", b"true", b"1", b'"x"', b'{"a":', b'{"a":[1,}', b'{"a":[1]]',
              b'{"a":[1e999],"b":[1]}', b'{"a":[-],"b":[1]}', b'{"a":[01],"b":[1]}', b'{"a":"x"}',
              b'{"candidates":[1]}', b'{"candidates":{"x":{}}}', b'{"a":[1],"b":[1]',
              b'{"\xff":[1]}', b'{"a":[NaN],"b":[1]}', b'{"a":[1,2],"b":[1]}', b'\xef\xbb\xbf{}']
    for body in shapes:
        s, b = post(port, "/v1/score", body, "application/json")
        expect("malformed JSON shapes", s, b, (200, 400), ("-", "bad_json", "bad_request", "bad_vector"))
    for depth in (100, 10000, 100000, 1000000):
        body = b'{"x":' + b"[" * depth + b"]" * depth + b"}"
        s, b = post(port, "/v1/score", body)
        expect("deep nesting", s, b, (400,), ("bad_json", "bad_request"))
    big = b"\x01" * (64 * 1024 * 1024 + 1)
    s, b = post(port, "/v1/embed", big, "audio/pcm")
    expect("64 MiB + 1, declared", s, b, (413,), ("too_large",))
    s, b = post(port, "/v1/embed", big, "audio/pcm", chunked=True)
    expect("64 MiB + 1, chunked", s, b, (413,), ("too_large",))
    s, b = post(port, "/v1/score", b"[" + big, chunked=True)
    expect("score 64 MiB + 1, chunked", s, b, (400,), ("bad_json",))
    s, _ = exchange(port, b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 21) + b"\r\n\r\n")
    expect("header block over 1 MiB", s, b'{"error":{"code":"-"}}', (431,), None)
    for what, (good, bad) in counts.items():
        check(bad == 0, f"{what}: {good} answered as expected, {bad} not")
    status, ms = health(port)
    check(status == 200, f"server still answers: health {status} in {ms:.1f} ms")


def sigterm_during_embed(tmp):
    print("== 3. SIGTERM during a long embedding")
    proc, port, port_file = start(tmp)
    wav = open(os.path.join(DEPS, "fixtures", "long_60s.wav"), "rb").read()
    result = {}

    def client():
        t = time.monotonic()
        result["status"], result["body"] = post(port, "/v1/embed?window=1&hop=0.1&min_rms=0", wav, "audio/wav")
        result["ms"] = (time.monotonic() - t) * 1000

    c = threading.Thread(target=client)
    c.start()
    time.sleep(0.4)
    t = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    time.sleep(0.1)
    proc.send_signal(signal.SIGTERM)
    c.join()
    code = proc.wait(timeout=10)
    took = time.monotonic() - t
    windows = len(json.loads(result["body"]).get("windows", [])) if result.get("status") == 200 else 0
    check(result.get("status") == 200 and windows > 500,
          f"request answered: status {result.get('status')}, {windows} windows, {result.get('ms', 0):.0f} ms")
    check(code == 0 and not os.path.exists(port_file),
          f"exit status {code} {took:.2f} s after the first signal; port file "
          + ("still there" if os.path.exists(port_file) else "gone"))


def rss_mib(pid, key="VmRSS"):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM
    except OSError:
        pass


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def raw_status(data):
    return int(data[9:12]) if data.startswith(b"HTTP/1.") else None


def tiny_candidates(binary):
    """Case F: many tiny candidates decode to many times their body; the
    same size in candidates of the usual shape."""
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary, extra_env={"SPEAKER_MEMORY_BUDGET": "256M"})
        health(port)
        pid = proc.pid
        size = 16 << 20
        tiny = ['{"embedding":[1],"candidates":{']
        n, length = 0, len(tiny[0])
        while length < size:
            part = ('"%07d":[1]' if n == 0 else ',"%07d":[1]') % n
            tiny.append(part)
            length += len(part)
            n += 1
        tiny.append("}}")
        vec = "[" + ",".join("%.8f" % (((i * 37) % 200 - 100) / 1000) for i in range(192)) + "]"
        usual = ['{"embedding":' + vec + ',"candidates":{']
        m, length = 0, len(usual[0])
        while length < size:
            part = ('"s%06d":' if m == 0 else ',"s%06d":') % m + vec
            usual.append(part)
            length += len(part)
            m += 1
        usual.append("}}")
        for label, parts, count in (("tiny", tiny, n), ("192-float", usual, m)):
            body = "".join(parts).encode()
            time.sleep(1.5)  # freed memory goes back after a quiet second
            idle = rss_mib(pid)
            reset_peak(pid)
            status, answer = exchange(port, b"POST /v1/score HTTP/1.1\r\nHost: x\r\n"
                                            + f"Content-Length: {len(body)}\r\n\r\n".encode() + body, timeout=120)
            code = ""
            if status and status != 200:
                code = " " + json.loads(answer)["error"]["code"]
            out[f"F. 16 MiB of {label} candidates ({count}), 256 MiB budget"] = (
                f"status {status}{code}, peak RSS {rss_mib(pid, 'VmHWM') - idle:.0f} MiB above idle")
        stop(proc)
    return out


def memory_cases(binary):
    """Runs cases A to E against one binary; returns {case: figure text}."""
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary)
        pid = proc.pid
        health(port)
        time.sleep(1)
        idle = rss_mib(pid)
        out["D. RSS idle"] = f"{idle:.0f} MiB"

        # A: declared lengths, a few bytes sent, connections held.
        conns = []
        for _ in range(30):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\n"
                      b"Content-Length: 67108864\r\n\r\n" + b"\x01" * 130)
            conns.append(s)
        time.sleep(2)
        held = rss_mib(pid) - idle
        answered = 0
        for s in conns:
            s.settimeout(0.2)
            try:
                answered += s.recv(100).startswith(b"HTTP/1.1 503")
            except OSError:
                pass
            s.close()
        out["A. 30 x declared 64 MiB, 130 B sent: RSS held"] = f"{held:.0f} MiB ({answered} answered 503 busy)"

        # B: 1 MiB heads of tiny fields, 30 at once, and a health probe.
        time.sleep(1)
        reset_peak(pid)
        head = b"GET /api/health HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * ((1 << 20) // 5) + b"\r\n"
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(exchange(port, head, timeout=120)[0]))
                   for _ in range(30)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        _, probe_ms = health(port)
        for t in threads:
            t.join()
        peak = rss_mib(pid, "VmHWM")
        out["B. 30 x 1 MiB heads of 5-byte fields: peak RSS"] = (
            f"{peak:.0f} MiB, health probe {probe_ms:.0f} ms, statuses {sorted(set(map(str, statuses)))}")

        # D: ten seconds after the load.
        time.sleep(10)
        out["D. RSS 10 s after A and B"] = f"{rss_mib(pid):.0f} MiB"

        # E: one request asking for a window at every sample.
        reset_peak(pid)
        body = b"\x01\x10" * 338000
        t0 = time.monotonic()
        result = {}

        def windows():
            result["r"] = exchange(port, b"POST /v1/embed?window=0.5&hop=0.0000625&min_rms=0 HTTP/1.1\r\n"
                                         b"Host: x\r\nContent-Type: audio/pcm\r\n"
                                         + f"Content-Length: {len(body)}\r\n\r\n".encode() + body, timeout=15)
        t = threading.Thread(target=windows)
        t.start()
        t.join()
        took = time.monotonic() - t0
        status, answer = result.get("r", (None, b""))
        what = f"status {status} after {took:.1f} s"
        if status == 400:
            what += " " + json.loads(answer)["error"]["message"]
        out["E. 676 KB, hop of one sample"] = what + f", peak RSS {rss_mib(pid, 'VmHWM'):.0f} MiB"
        stop(proc)

    out.update(tiny_candidates(binary))

    # C: an address-space limit and 200 uploads at once.
    def limit_as():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary, preexec_fn=limit_as)
        body = b'{"a":[1,0],"b":[1,0]}' + b" " * ((32 << 20) - 21)
        req = b"POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        got = []

        def upload():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=60)
                sender = threading.Thread(target=lambda: _send(s, req))
                sender.start()
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    head, sep, rest = data.partition(b"\r\n\r\n")
                    length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if
                              l.lower().startswith(b"content-length:")]
                    if sep and length and len(rest) >= length[0]:
                        break
                s.close()
                got.append(raw_status(data) or "no answer")
            except ConnectionResetError:
                got.append("reset")
            except OSError as e:
                got.append(type(e).__name__)
        threads = [threading.Thread(target=upload) for _ in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        alive = proc.poll() is None
        counts = {}
        for g in got:
            counts[str(g)] = counts.get(str(g), 0) + 1
        out["C. 4 GiB address space, 200 x 32 MiB uploads"] = (
            ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())) + ("" if alive else "; server died"))
        if alive:
            stop(proc)
    return out


def attack_cases(binary):
    """Runs cases G to K (the budget under attack) against one binary;
    returns {case: figure text}."""
    import resource
    import select
    out = {}

    def more_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))

    score21 = b'POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n{"a":[1,0],"b":[1,0]}'

    # G: 1000 connections that declare bodies and send nothing, under a
    # 1 GiB budget: 64 MiB, then halves down to 1 KiB, then 1 byte, over and
    # over, so that declared shares would fill it to the last byte.
    sizes = [64 << 20 >> i for i in range(17)] + [1]
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary, preexec_fn=more_files, extra_env={"SPEAKER_MEMORY_BUDGET": "1G"})
        pid = proc.pid
        health(port)
        idle = rss_mib(pid)
        conns = []
        for i in range(1000):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % sizes[i % len(sizes)])
            conns.append(s)
        time.sleep(1)
        status, _ = exchange(port, score21, timeout=10)
        mib = b'{"a":[1,0],"b":[1,0]}' + b" " * ((1 << 20) - 21)
        status_mib, _ = exchange(port, b"POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(mib)
                                 + mib, timeout=10)
        held = rss_mib(pid)
        refused = 0
        t0 = time.monotonic()
        open_ = set(conns)
        while open_ and time.monotonic() - t0 < 40:
            ready, _, _ = select.select(list(open_)[:1000], [], [], 0.5)
            for s in ready:
                try:
                    data = s.recv(65536)
                    refused += data.startswith(b"HTTP/1.1 503")
                    if not data:
                        open_.discard(s)
                except OSError:
                    open_.discard(s)
        closed_after = time.monotonic() - t0 + 1
        for s in conns:
            s.close()
        out["G. 1 GiB budget, 1000 x declared 64 MiB .. 1 B, nothing sent"] = (
            f"{refused} of them answered 503; a 21-byte score {status}, a 1 MiB score {status_mib}; "
            f"RSS {held:.0f} MiB (idle {idle:.0f}); "
            + (f"all closed by the server within {closed_after:.0f} s" if not open_
               else f"{len(open_)} still open after 40 s"))
        stop(proc)

    # H: 64 MiB budget, 400 connections with 1 MiB heads of tiny fields and
    # an unfinished 10-byte body.
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary, preexec_fn=more_files, extra_env={"SPEAKER_MEMORY_BUDGET": "64M"})
        pid = proc.pid
        health(port)
        reset_peak(pid)
        head = (b"POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n" + b"a:b\r\n" * ((1 << 20) // 5)
                + b"\r\n" + b"{" * 10)
        conns = []
        for _ in range(400):
            s = socket.create_connection(("127.0.0.1", port))
            _send(s, head)
            conns.append(s)
        _, probe_ms = health(port)
        peak = rss_mib(pid, "VmHWM")
        for s in conns:
            s.close()
        time.sleep(2.5)
        out["H. 64 MiB budget, 400 x 1 MiB heads, body unfinished"] = (
            f"peak RSS {peak:.0f} MiB, health probe {probe_ms:.0f} ms, RSS 2.5 s after closing {rss_mib(pid):.0f} MiB")
        stop(proc)

    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary)
        pid = proc.pid
        health(port)
        # I: 50 chunked score bodies of 8 MiB at once, then quiet.
        body = b'{"a":[1,0],"b":[1,0]}' + b" " * ((8 << 20) - 21)
        threads = [threading.Thread(target=lambda: post(port, "/v1/score", body, chunked=True)) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(2)
        out["I. 50 chunked 8 MiB score bodies at once: RSS 2 s after"] = f"{rss_mib(pid):.0f} MiB"

        # K: a client that stops reading a large answer.
        time.sleep(1)
        idle = rss_mib(pid)
        parts = ['{"embedding":[1],"candidates":{']
        n, length = 0, len(parts[0])
        while length < (16 << 20):
            part = ('"%s%07d":[1]' if n == 0 else ',"%s%07d":[1]') % ("<" * 200, n)
            parts.append(part)
            length += len(part)
            n += 1
        parts.append("}}")
        body = "".join(parts).encode()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        _send(s, b"POST /v1/score HTTP/1.1\r\nHost: x\r\n" + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        time.sleep(8)
        stalled = rss_mib(pid) - idle
        time.sleep(14)
        late = rss_mib(pid) - idle
        time.sleep(3)
        s.settimeout(5)
        got, ended = 0, False
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    ended = True
                    break
                got += len(chunk)
        except socket.timeout:
            pass
        except OSError:
            ended = True
        s.close()
        out["K. a reader that stops for 25 s (16 MiB score body, large answer)"] = (
            f"RSS above idle {stalled:.0f} MiB 8 s in, {late:.0f} MiB 22 s in; "
            + ("closed by the server" if ended else "still open") + f" after {got / 1e6:.1f} MB of answer")
        stop(proc)

    # J: a body the whole budget could never hold.
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary, extra_env={"SPEAKER_MEMORY_BUDGET": "64M"})
        status, answer = exchange(port, b"POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n",
                                  timeout=10)
        what = f"status {status}"
        if answer:
            what += " " + json.loads(answer)["error"]["message"]
        out["J. 64 MiB budget, declared 64 MiB body"] = what
        stop(proc)
    return out


def timed_post(port, path, body, ctype=None, timeout=120):
    """(status, answer, seconds) of one request."""
    t = time.monotonic()
    head = f"POST {path} HTTP/1.1\r\nHost: x\r\n" + (f"Content-Type: {ctype}\r\n" if ctype else "")
    status, answer = exchange(port, head.encode() + f"Content-Length: {len(body)}\r\n\r\n".encode() + body,
                              timeout=timeout)
    return status, answer, time.monotonic() - t


def described(status, answer):
    if status is None:
        return "no answer"
    if status == 200:
        return "status 200"
    try:
        err = json.loads(answer)["error"]
        message = err["message"]
        if len(message) > 90:
            message = message[:60] + f"...[{len(message)} chars]"
        return f"status {status} {err['code']} ({message})"
    except (ValueError, KeyError, TypeError):
        return f"status {status}"


def lt_names_body(size):
    """A score body of `size` bytes: candidates named with 1 000 "<" each."""
    name = "<" * 1000
    parts = ['{"embedding":[1],"candidates":{']
    length, n = len(parts[0]), 0
    while length < size - 2:
        part = ('"%s%d":[1]' if n == 0 else ',"%s%d":[1]') % (name, n)
        if length + len(part) > size - 2:
            break
        parts.append(part)
        length += len(part)
        n += 1
    parts.append("}}")
    return "".join(parts).encode(), n


def route_cases(binary):
    out = {}
    size = 64 << 20
    body, n = lt_names_body(size)
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary)
        pid = proc.pid
        health(port)
        time.sleep(1.5)
        idle = rss_mib(pid)
        reset_peak(pid)
        status, answer, took = timed_post(port, "/v1/score", body)
        out[f"G. 64 MiB of {n} candidates named with 1 000 '<'"] = (
            f"{described(status, answer)}, answer {len(answer) / 1e6:.0f} MB, {took:.1f} s, "
            f"peak RSS {rss_mib(pid, 'VmHWM') - idle:.0f} MiB above idle")
        del answer

        name = b"<" * (size - 50)
        bad = b'{"embedding":[1],"candidates":{"' + name + b'":[1,2]}}'
        time.sleep(1.5)
        idle = rss_mib(pid)
        reset_peak(pid)
        status, answer, took = timed_post(port, "/v1/score", bad)
        out["I. a 64 MiB name of '<' with a bad vector"] = (
            f"{described(status, answer)}, answer {len(answer)} bytes, {took:.1f} s, "
            f"peak RSS {rss_mib(pid, 'VmHWM') - idle:.0f} MiB above idle")
        del answer, bad, name

        number = b'{"a":[1' + b"2" * (60_000_000 - 1) + b'],"b":[1]}'
        status, answer, took = timed_post(port, "/v1/score", number)
        out["J. a 60 MB integer in a score body"] = (
            f"{described(status, answer)}, answer {len(answer)} bytes, {took:.1f} s")
        del number

        rng = random.Random(3)
        noise = bytes(rng.getrandbits(8) for _ in range(60 * 32000))
        for route in ("/v1/diarize", "/v1/embed"):
            status, answer, took = timed_post(port, route + "?window=30&hop=0.1", noise, "audio/pcm")
            out[f"K. 60 s of noise, {route}?window=30&hop=0.1"] = f"{described(status, answer)}, {took:.1f} s"
        stop(proc)

    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp, binary, extra_env={"SPEAKER_MEMORY_BUDGET": "600M"})
        pid = proc.pid
        health(port)
        time.sleep(1.5)
        idle = rss_mib(pid)
        reset_peak(pid)
        results = []
        threads = [threading.Thread(target=lambda: results.append(timed_post(port, "/v1/score", body)))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out["H. two of G's bodies at once, 600 MiB budget"] = (
            "; ".join(described(s, a) for s, a, _ in results) +
            f"; peak RSS {rss_mib(pid, 'VmHWM') - idle:.0f} MiB above idle")
        stop(proc)
    return out


def routes(before):
    print("== what requests build and ask of the model")
    figures = [("after", route_cases(BIN))]
    if before:
        figures.insert(0, ("before", route_cases(before)))
    for case in figures[-1][1]:
        print(case)
        for name, f in figures:
            print(f"    {name:6} {f.get(case, '-')}")


def memory(before):
    print("== memory cases")
    figures = [("after", memory_cases(BIN))]
    if before:
        figures.insert(0, ("before", memory_cases(before)))
    for case in figures[-1][1]:
        print(case)
        for name, f in figures:
            print(f"    {name:6} {f.get(case, '-')}")


def attack(before):
    print("== attack cases")
    figures = [("after", attack_cases(BIN))]
    if before:
        figures.insert(0, ("before", attack_cases(before)))
    for case in figures[-1][1]:
        print(case)
        for name, f in figures:
            print(f"    {name:6} {f.get(case, '-')}")


def cpu_seconds(pid):
    """User plus system CPU seconds of a process so far."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def convert_run(port, pid, name, body, copies=1, budget_mib=64, timeout=600):
    """Posts `copies` of `body` at once with convert=1; returns the line."""
    reset_peak(pid)
    idle = rss_mib(pid)
    cpu = cpu_seconds(pid)
    t = time.monotonic()
    results = []

    def one():
        try:
            results.append(timed_post(port, "/v1/embed?convert=1", body, "audio/flac", timeout=timeout))
        except OSError:  # the server is gone
            results.append((None, b"", 0.0))

    threads = [threading.Thread(target=one) for _ in range(copies)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    took = time.monotonic() - t
    used = cpu_seconds(pid) - cpu
    peak = rss_mib(pid, "VmHWM")
    time.sleep(2.5)
    after = rss_mib(pid)
    statuses = {}
    for s_, a_, _ in results:
        key = described(s_, a_)
        statuses[key] = statuses.get(key, 0) + 1
    what = "; ".join(f"{n} x {k}" if n > 1 else k for k, n in statuses.items())
    over = peak - budget_mib
    return (f"{what}; {used:.1f} CPU s ({used / (len(body) * copies / 1e6):.1f} per MB), {took:.1f} s; "
            f"peak RSS {peak:.0f} MiB (budget {budget_mib} MiB, {'+' if over >= 0 else ''}{over:.0f}); "
            f"idle {idle:.0f} -> {after:.0f} MiB after")


def convert_cases(binary):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import crafted_recordings as cr
    out = {}
    files = {
        "bomb": cr.mov_index_bomb(),
        "mhz": cr.flac(1000000, 8, 65535, seconds=600),
        "384k": cr.flac(384000, 2, 65535, seconds=600),
        "96k8": cr.flac(96000, 8, 65535, seconds=600),
        "16k": cr.flac(16000, 1, 65535, seconds=600),
        "flips": cr.flac(48000, 1, 16, frames=100000, flip=True),
        "vorbis": cr.looped_vorbis(3_300_000),
        "hour": cr.flac(16000, 1, 65535, seconds=3600),
        "long": cr.flac(16000, 1, 65535, seconds=14390),
        "warm": cr.flac(16000, 1, 4096, seconds=1),
    }

    # Under an 8 GiB address-space limit: sixteen index bombs at once
    # would otherwise take 32 GB and bring the machine's OOM killer.
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))

    def server(budget, fn):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port, _ = start(tmp, binary, preexec_fn=limited, extra_env={"SPEAKER_MEMORY_BUDGET": budget})
            health(port)
            # The decoding libraries are loaded by the first conversion and
            # stay: the idle footprint is taken after one.
            timed_post(port, "/v1/embed?convert=1", files["warm"], "audio/flac")
            time.sleep(1.5)
            try:
                fn(port, proc.pid)
            finally:
                stop(proc)

    def small(port, pid):
        b = files["bomb"]
        out[f"L. MOV index bomb ({len(b)} B), alone"] = convert_run(port, pid, "bomb", b)
        out["L. MOV index bomb, 3 at once"] = convert_run(port, pid, "bomb", b, 3)
        out["L. MOV index bomb, 16 at once"] = convert_run(port, pid, "bomb", b, 16)
        m = files["mhz"]
        out[f"M. FLAC 10 min 1 MHz x 8 ch ({len(m) // 1000} kB), alone"] = convert_run(port, pid, "mhz", m)
        out["M. FLAC 10 min 1 MHz x 8 ch, 3 at once"] = convert_run(port, pid, "mhz", m, 3)
        for key, label in (("384k", "384 kHz stereo"), ("96k8", "96 kHz x 8 ch"), ("16k", "16 kHz mono")):
            f = files[key]
            out[f"M. FLAC 10 min {label} ({len(f) // 1000} kB)"] = convert_run(port, pid, key, f)
        v = files["vorbis"]
        out[f"O. looped Vorbis pages ({len(v) / 1e6:.1f} MB)"] = convert_run(port, pid, "vorbis", v)
        f = files["flips"]
        out[f"P. FLAC flipping 48 / 44.1 kHz every 16 samples ({len(f) / 1e6:.1f} MB)"] = \
            convert_run(port, pid, "flips", f)

    def crowd(port, pid):
        out["Q. 8 x M's 1 MHz file at once (256 MiB budget)"] = convert_run(port, pid, "mhz", files["mhz"], 8, 256)
        out["Q. 8 x P's rate flips at once (256 MiB budget)"] = convert_run(port, pid, "flips", files["flips"], 8, 256)
        out["Q. 8 x M's 384 kHz stereo file at once (256 MiB budget)"] = convert_run(
            port, pid, "384k", files["384k"], 8, 256)

    def long(port, pid):
        f = files["hour"]
        for i in range(3):
            out[f"N. FLAC of 1 h ({len(f) // 1000} kB), whole clip, run {i + 1} of 3 (2 GiB budget)"] = \
                convert_run(port, pid, "hour", f, 1, 2048)
        f = files["long"]
        out[f"N. FLAC of 4 h ({len(f) // 1000} kB), whole clip (2 GiB budget)"] = \
            convert_run(port, pid, "long", f, 1, 2048)

    server("64M", small)
    server("256M", crowd)
    server("2G", long)
    return out


def convert(before):
    print("== crafted recordings with convert=1")
    figures = [("after", convert_cases(BIN))]
    if before:
        figures.insert(0, ("before", convert_cases(before)))
    for case in figures[-1][1]:
        print(case)
        for name, f in figures:
            print(f"    {name:6} {f.get(case, '-')}")


def main():
    if "--convert" in sys.argv:
        before = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
        convert(before)
        return
    if "--attack" in sys.argv:
        before = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
        attack(before)
        return
    if "--routes" in sys.argv:
        before = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
        routes(before)
        return
    if "--memory" in sys.argv:
        before = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
        memory(before)
        return
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = start(tmp)
        try:
            slow_clients(port)
            mutated(port)
        finally:
            proc.send_signal(signal.SIGTERM)
            check(proc.wait(timeout=10) == 0, "clean exit after the fault runs")
    with tempfile.TemporaryDirectory() as tmp:
        sigterm_during_embed(tmp)
    print("faults: %d failed" % len(FAILED))
    sys.exit(1 if FAILED else 0)


if __name__ == "__main__":
    main()
