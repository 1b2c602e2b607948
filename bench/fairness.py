#!/usr/bin/env python3
"""Sharing the model between requests, measured on a real `tindrel serve
--local` (the test model and runtime in .deps/): four 10-minute
diarizations are sent at once, and while they run a 1 s /v1/embed is sent
every half second; each short request's wait is printed, with how many
diarizations were still running when it was answered.

Target: every 1 s embed answered within 1 s while the four run.

With --before BIN the same run is made on an earlier build first, and the
figures are printed side by side.

Usage: python3 bench/fairness.py [--before /path/to/old/tindrel] [--diarizations 4] [--minutes 10]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults  # noqa: E402  (start, post, stop)


def speech(minutes):
    """Raw s16le mono 16 kHz: the 60 s fixture, repeated."""
    with wave.open(os.path.join(faults.DEPS, "fixtures", "long_60s.wav"), "rb") as w:
        minute = w.readframes(w.getnframes())
    return minute * minutes


def run(binary, diarizations, minutes):
    long_body = speech(minutes)
    short_body = speech(1)[:32000]  # one second
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        proc, port, _ = faults.start(tmp, binary)
        # Warm up: one of each, alone.
        t = time.monotonic()
        status, _ = faults.post(port, "/v1/embed", short_body, "audio/pcm")
        alone_ms = (time.monotonic() - t) * 1000
        t = time.monotonic()
        faults.post(port, "/v1/diarize", long_body, "audio/pcm")
        one_diarization = time.monotonic() - t

        running = [0]
        lock = threading.Lock()
        done = []

        def diarize():
            with lock:
                running[0] += 1
            t0 = time.monotonic()
            s, _ = faults.exchange(port, b"POST /v1/diarize HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\n"
                                   + f"Content-Length: {len(long_body)}\r\n\r\n".encode() + long_body, timeout=600)
            with lock:
                running[0] -= 1
                done.append((s, time.monotonic() - t0))

        threads = [threading.Thread(target=diarize) for _ in range(diarizations)]
        start = time.monotonic()
        for th in threads:
            th.start()
        time.sleep(0.5)
        waits = []
        while True:
            with lock:
                before = running[0]
            if before == 0:
                break
            t0 = time.monotonic()
            s, _ = faults.post(port, "/v1/embed", short_body, "audio/pcm")
            ms = (time.monotonic() - t0) * 1000
            with lock:
                after = running[0]
            waits.append((ms, s, before, after))
            time.sleep(0.5)
        for th in threads:
            th.join()
        total = time.monotonic() - start
        faults.stop(proc)
    during = [w for w in waits if w[3] == diarizations]  # all four still running when answered
    out["1 s embed alone"] = f"{alone_ms:.0f} ms (status {status})"
    out[f"one {minutes}-minute diarization alone"] = f"{one_diarization:.1f} s"
    out[f"{diarizations} diarizations at once"] = (
        f"all done in {total:.1f} s; statuses {sorted(set(d[0] for d in done))}; "
        f"each {min(d[1] for d in done):.1f} to {max(d[1] for d in done):.1f} s")
    if waits:
        ms = [w[0] for w in waits]
        out["1 s embeds sent during them"] = (
            f"{len(waits)} sent, statuses {sorted(set(w[1] for w in waits))}; wait median {statistics.median(ms):.0f} ms, "
            f"max {max(ms):.0f} ms")
    if during:
        ms = [w[0] for w in during]
        out[f"... answered with all {diarizations} still running"] = (
            f"{len(during)}: median {statistics.median(ms):.0f} ms, max {max(ms):.0f} ms, "
            f"within 1 s: {sum(1 for m in ms if m <= 1000)}/{len(during)}")
    else:
        out[f"... answered with all {diarizations} still running"] = "none"
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", help="an earlier build to run first")
    ap.add_argument("--diarizations", type=int, default=4)
    ap.add_argument("--minutes", type=int, default=10)
    args = ap.parse_args()
    figures = []
    if args.before:
        figures.append(("before", run(args.before, args.diarizations, args.minutes)))
    figures.append(("after", run(faults.BIN, args.diarizations, args.minutes)))
    for case in figures[-1][1]:
        print(case)
        for name, f in figures:
            print(f"    {name:6} {f.get(case, '-')}")


if __name__ == "__main__":
    main()
