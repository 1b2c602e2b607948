#!/usr/bin/env python3
"""Sharing the model and calling work off, measured on a real `tindrel serve
--local` (the test model and runtime in .deps/), each figure side by side for
an earlier build (--before BIN, e.g. main as it was) and this one:

  1. /v1/embed of a 3 s clip at concurrency 8 (wrk), against the serial
     extractor on the same machine (build/embed_serial);     target >= 1.15 x
  2. while four 20-minute diarizations run: the wait of a 1 s /v1/embed sent
     every half second (target: within 1 s) and of a 35 s diarization
     (target: within 2 x its time alone);
  3. the server's CPU for /v1/diarize of 5 minutes of speech against the
     windowed embedding of the same audio (window 1.5 s, hop 0.75 s, as
     diarization cuts them);                                 target <= 1.2 x
  4. the CPU the server spends after a client gives up (curl -m 3) on a
     20-minute diarization;
  5. a 1 s /v1/embed's wait while 16 uploads to convert (10 minutes of
     384 kHz stereo FLAC each), closed by their clients right after
     sending, are being worked on;
  6. the time from SIGTERM to the end of the process while a conversion
     runs (the service promises 5 s).

Usage: python3 bench/sched.py [--before /path/to/old/tindrel] [--only 1,2,...]
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults  # noqa: E402  (start, post, exchange, stop, DEPS)

ROOT = faults.ROOT
TICK = os.sysconf("SC_CLK_TCK")


def speech_seconds(seconds):
    """Raw s16le mono 16 kHz: the 60 s fixture, repeated and cut."""
    with wave.open(os.path.join(faults.DEPS, "fixtures", "long_60s.wav"), "rb") as w:
        minute = w.readframes(w.getnframes())
    reps = seconds // 60 + 1
    return (minute * reps)[:seconds * 32000]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def request(method_path, body, ctype="audio/pcm"):
    method, path = method_path.split(" ")
    return (f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def timed(port, path, body, ctype="audio/pcm", timeout=600):
    t = time.monotonic()
    status, _ = faults.exchange(port, request("POST " + path, body, ctype), timeout=timeout)
    return status, time.monotonic() - t


def drop(port, path, body, ctype, after=0.0):
    """Sends a whole request and closes the connection at once (or after
    `after` seconds)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request("POST " + path, body, ctype))
    if after:
        time.sleep(after)
    s.close()


def wait_idle(pid, quiet=1.0, limit=600):
    """Waits until the server uses no CPU for `quiet` seconds; returns the
    CPU seconds it used meanwhile and the seconds waited."""
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    last = start_cpu
    while time.monotonic() - start < limit:
        time.sleep(quiet)
        now = cpu_seconds(pid)
        if now - last < 0.02 * quiet:
            return now - start_cpu, time.monotonic() - start - quiet
        last = now
    return cpu_seconds(pid) - start_cpu, limit


def throughput(binary, tmp):
    clip = os.path.join(tmp, "clip3s.raw")
    open(clip, "wb").write(speech_seconds(3))
    lua = os.path.join(tmp, "post.lua")
    open(lua, "w").write('wrk.method = "POST"\nlocal f = io.open(os.getenv("BODY"), "rb")\n'
                         'wrk.body = f:read("*a")\nf:close()\nwrk.headers["Content-Type"] = "audio/pcm"\n')
    serial_bin = os.path.join(ROOT, "build", "embed_serial")
    serial = float(subprocess.run([serial_bin, os.path.join(faults.DEPS, "model"), os.path.join(faults.DEPS, "runtime"),
                                   clip, "10"], capture_output=True, text=True, check=True).stdout.split()[1])
    proc, port, _ = faults.start(tmp, binary)
    try:
        faults.post(port, "/v1/embed", speech_seconds(3), "audio/pcm")
        out = subprocess.run(["wrk", "-t2", "-c8", "-d10s", "-s", lua, f"http://127.0.0.1:{port}/v1/embed"],
                             env=dict(os.environ, BODY=clip), capture_output=True, text=True).stdout
        rps = float([line.split()[1] for line in out.splitlines() if line.startswith("Requests/sec")][0])
    finally:
        faults.stop(proc)
    return {"1. /v1/embed at concurrency 8, 3 s clip":
            f"{rps:.0f} req/s against the serial extractor's {serial:.0f}/s: {rps / serial:.2f} x (target >= 1.15)"}


def fairness(binary, tmp):
    long_body, probe_body, short_body = speech_seconds(1200), speech_seconds(35), speech_seconds(1)
    out = {}
    proc, port, _ = faults.start(tmp, binary)
    try:
        faults.post(port, "/v1/embed", short_body, "audio/pcm")
        _, alone_short = timed(port, "/v1/embed", short_body)
        _, alone_probe = timed(port, "/v1/diarize", probe_body)
        running, lock = [0], threading.Lock()

        def diarize():
            with lock:
                running[0] += 1
            timed(port, "/v1/diarize", long_body)
            with lock:
                running[0] -= 1

        threads = [threading.Thread(target=diarize) for _ in range(4)]
        for th in threads:
            th.start()
        while running[0] < 4:
            time.sleep(0.05)
        time.sleep(1.0)
        probe = {}

        def diarize_probe():
            probe["status"], probe["s"] = timed(port, "/v1/diarize", probe_body)

        pt = threading.Thread(target=diarize_probe)
        pt.start()
        waits = []
        while True:
            with lock:
                before = running[0]
            if before < 4:
                break
            s, took = timed(port, "/v1/embed", short_body)
            with lock:
                if running[0] == 4:
                    waits.append(took)
            time.sleep(0.5)
        pt.join()
        for th in threads:
            th.join()
    finally:
        faults.stop(proc)
    out["2a. 1 s embed alone / during four 20-minute diarizations"] = (
        f"{alone_short * 1000:.0f} ms / " + (f"{len(waits)} sent: median {statistics.median(waits) * 1000:.0f} ms, "
                                             f"max {max(waits) * 1000:.0f} ms, within 1 s "
                                             f"{sum(w <= 1 for w in waits)}/{len(waits)}" if waits else "none"))
    out["2b. 35 s diarization alone / during them"] = (
        f"{alone_probe:.2f} s / {probe.get('s', 0):.2f} s = {probe.get('s', 0) / alone_probe:.1f} x "
        f"(status {probe.get('status')}; target <= 2 x)")
    return out


def cost(binary, tmp):
    body = speech_seconds(300)
    proc, port, _ = faults.start(tmp, binary)
    try:
        faults.post(port, "/v1/diarize", speech_seconds(5), "audio/pcm")  # opens the detector
        best = {}
        for name, path in (("embed", "/v1/embed?window=1.5&hop=0.75"), ("diarize", "/v1/diarize")):
            for _ in range(2):
                c = cpu_seconds(proc.pid)
                status, _ = timed(port, path, body)
                used = cpu_seconds(proc.pid) - c
                best[name] = min(best.get(name, 1e9), used)
    finally:
        faults.stop(proc)
    return {"3. server CPU, 5 minutes of speech: windowed embedding / diarization":
            f"{best['embed']:.2f} s / {best['diarize']:.2f} s = {best['diarize'] / best['embed']:.2f} x "
            "(target <= 1.2)"}


def cancel(binary, tmp):
    body = speech_seconds(1200)
    proc, port, _ = faults.start(tmp, binary)
    try:
        faults.post(port, "/v1/diarize", speech_seconds(5), "audio/pcm")
        c0 = cpu_seconds(proc.pid)
        drop(port, "/v1/diarize", body, "audio/pcm", after=3.0)
        c1 = cpu_seconds(proc.pid)
        after, waited = wait_idle(proc.pid)
    finally:
        faults.stop(proc)
    return {"4. 20-minute diarization, client gone after 3 s: CPU before / after it left":
            f"{c1 - c0:.2f} s / {after:.2f} s (busy {waited:.1f} s after it left)"}


def flac(tmp):
    path = os.path.join(tmp, "hires.flac")
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=220:sample_rate=384000:duration=600", "-ac", "2",
                        "-c:a", "flac", "-sample_fmt", "s16", path], check=True)
    return open(path, "rb").read()


def dropped(binary, tmp):
    upload = flac(tmp)
    short_body = speech_seconds(1)
    proc, port, _ = faults.start(tmp, binary)
    try:
        faults.post(port, "/v1/embed", short_body, "audio/pcm")
        c = cpu_seconds(proc.pid)
        for _ in range(16):
            drop(port, "/v1/embed?convert=1", upload, "audio/flac")
        time.sleep(1.0)
        status, took = timed(port, "/v1/embed", short_body)
        after, waited = wait_idle(proc.pid)
        used = cpu_seconds(proc.pid) - c
    finally:
        faults.stop(proc)
    return {"5. 1 s embed sent 1 s after 16 dropped uploads (10 min 384 kHz stereo FLAC, "
            f"{len(upload) // 1024} KiB)":
            f"answered in {took:.2f} s (status {status}); server busy {waited + 1 + took:.1f} s, {used:.1f} s CPU"}


def shutdown(binary, tmp):
    upload = flac(tmp)
    proc, port, port_file = faults.start(tmp, binary)
    t = threading.Thread(target=lambda: timed(port, "/v1/embed?convert=1", upload, "audio/flac", timeout=120))
    t.start()
    time.sleep(1.0)
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = "killed at 120 s"
    took = time.monotonic() - start
    t.join()
    return {"6. SIGTERM 1 s into a conversion: exit after": f"{took:.1f} s (status {code}; promised 5 s)"}


CASES = {"1": throughput, "2": fairness, "3": cost, "4": cancel, "5": dropped, "6": shutdown}


def run(binary, only):
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for key in only:
            out.update(CASES[key](binary, tmp))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="an earlier build, run first")
    ap.add_argument("--only", default=",".join(CASES), help="cases to run, e.g. 1,3")
    args = ap.parse_args()
    only = [k for k in args.only.split(",") if k]
    figures = []
    if args.before:
        figures.append(("before", run(args.before, only)))
    figures.append(("after", run(faults.BIN, only)))
    print(f"{os.cpu_count()} cores; stand-in model and runtime from {faults.DEPS}")
    for case in figures[-1][1]:
        print(case)
        for name, f in figures:
            print(f"    {name:6} {f.get(case, '-')}")


if __name__ == "__main__":
    main()
