#!/usr/bin/python3
"""The browser page's budgets, measured in Debian's headless Chromium against
a real `tindrel serve --local`, each figure printed beside its budget. The
browser is driven as tests/ui/page_test.py drives it (its DevTools pipe and
service classes), but no request is intercepted: every file comes straight
from the server over loopback, as it does for a person.

  transfer     every file the page loads until it is ready (the document,
               its style, modules and icon, and /api/capabilities) on a
               first visit, as they cross the wire (transferSize: gzip
               where the browser accepts it, headers included), budget
               100 KB; beside it the same files uncompressed
               (decodedBodySize)
  first paint  first-contentful-paint of /ui/ from loopback with the
               browser's cache off, over --visits visits in a tab that has
               shown the page once (the first visit also starts the
               renderer's process, and is shown apart); beside it, visited
               in turn with the page, the same figure for /ui/scores.md
               (one text file, no style, no script): the floor of this
               browser on this machine. Budget: the page's median within
               1.5 times the text file's
  draw         a 30-minute recording (the demo's conversation over and over)
               opened from a file, --draws times, each in a freshly loaded
               page: from the answer of /v1/diarize arriving to the end of
               the frame that shows it ("tindrel-draw" on the page's
               performance timeline), budget 100 ms; beside it the main
               thread's share of that frame from the Long Animation Frames
               timeline (scripts, style and layout)

Medians with their spread (min..max) are printed; the machine's load average
goes beside them, since a shared machine's load moves every figure here.
--profile FILE writes a CPU profile (.cpuprofile, for the DevTools
Performance panel) of the last draw's page and prints its heaviest
functions.

  /usr/bin/python3 bench/ui_budgets.py [--tindrel build/tindrel] [--deps .deps] [--visits 15] [--draws 3]
"""
import argparse
import array
import collections
import importlib.util
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
spec = importlib.util.spec_from_file_location("page_test", os.path.join(ROOT, "tests", "ui", "page_test.py"))
page_test = importlib.util.module_from_spec(spec)
spec.loader.exec_module(page_test)
diarize = page_test.diarize

READY = "document.querySelector('#model').textContent.startsWith('Model ')"


def spread(values, unit=""):
    if not values:
        return "-"
    return "median %.1f%s (%.1f..%.1f, n=%d)" % (statistics.median(values), unit, min(values), max(values), len(values))


def fresh_tab(b, cache=True):
    """A new tab with nothing intercepted, at the test's window size; with
    cache=False the browser's cache is off in it."""
    if getattr(b, "budget_tab", None):
        b.send("Target.closeTarget", {"targetId": b.budget_tab})
    target = b.budget_tab = b.send("Target.createTarget", {"url": "about:blank"})["targetId"]
    b.session = b.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    for m in ("Runtime.enable", "Page.enable", "DOM.enable"):
        b.send(m, session=b.session)
    if not cache:
        # Network events would carry every request's body through the pipe:
        # this tab only ever loads the page.
        b.send("Network.enable", {"maxPostDataSize": 0}, session=b.session)
        b.send("Network.setCacheDisabled", {"cacheDisabled": True}, session=b.session)
    b.send("Emulation.setDeviceMetricsOverride",
           {"width": 1100, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=b.session)
    return target


def visit(b, url, ready=READY):
    b.send("Page.navigate", {"url": "about:blank"}, session=b.session)
    b.wait("location.href === 'about:blank'")
    b.goto(url)
    b.wait(ready, what="the page to be ready")
    # The paint entry is queued after the frame; give it a moment.
    b.wait("performance.getEntriesByName('first-contentful-paint').length > 0", timeout=10)
    return b.eval("""(() => {
        const n = performance.getEntriesByType('navigation')[0];
        const r = performance.getEntriesByType('resource');
        return {fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime,
                response: n.responseEnd, dcl: n.domContentLoadedEventEnd, load: n.loadEventEnd,
                bytes: [n, ...r].reduce((a, e) => a + e.decodedBodySize, 0),
                wire: [n, ...r].reduce((a, e) => a + e.transferSize, 0),
                files: [n, ...r].map(e => [e.name.replace(location.origin, ''), e.transferSize, e.decodedBodySize])};
    })()""")


def thirty_minutes(deps, tmp):
    corpus = diarize.Corpus(deps)
    one = page_test.conversation(corpus, page_test.DEMO_TURNS)
    samples = array.array("h")
    while len(samples) < 30 * 60 * diarize.RATE:
        samples += one
    del samples[30 * 60 * diarize.RATE:]
    path = os.path.join(tmp, "thirty-minutes.wav")
    diarize.write_wav(path, samples)
    return path


# The main thread's frames that overlap the draw, from the Long Animation
# Frames timeline (frames over 50 ms are kept by the browser).
FRAMES = """new Promise((resolve) => {
    const d = performance.getEntriesByName('tindrel-draw').at(-1);
    const seen = [];
    const o = new PerformanceObserver((list) => seen.push(...list.getEntries()));
    o.observe({type: 'long-animation-frame', buffered: true});
    setTimeout(() => {
      const frames = seen.filter(f => f.startTime < d.startTime + d.duration && f.startTime + f.duration > d.startTime);
      o.disconnect();
      resolve(frames.map(f => ({duration: f.duration, blocking: f.blockingDuration,
        script: f.scripts.reduce((a, s) => a + s.duration, 0),
        style: f.startTime + f.duration - f.styleAndLayoutStart,
        scripts: f.scripts.map(s => [s.sourceFunctionName || s.invoker, Math.round(s.duration)])})));
    }, 100);
})"""


def draw_once(b, base, wav, profile):
    fresh_tab(b)
    b.goto(base + "/ui/")
    b.wait(READY, what="the model line")
    b.set_files("#file-input", [wav])
    if profile:
        b.wait("document.querySelector('#progress-text').textContent.startsWith('Finding who spoke when')", timeout=300)
        b.send("Profiler.enable", session=b.session)
        b.send("Profiler.setSamplingInterval", {"interval": 100}, session=b.session)
        b.send("Profiler.start", session=b.session)
    page_test.wait_result(b, 0, timeout=900)
    ms = b.eval("performance.getEntriesByName('tindrel-draw')[0].duration")
    frames = b.eval(FRAMES)
    lanes = b.eval("document.querySelector('#timeline').dataset.lanes")
    prof = b.send("Profiler.stop", session=b.session)["profile"] if profile else None
    return ms, frames, lanes, prof


def heaviest(prof, within=("showResult", "paint"), n=15):
    """Self time per function of the samples taken inside the drawing's two
    entry points (the answer's handler and the animation frame)."""
    nodes = {node["id"]: node for node in prof["nodes"]}
    parent = {c: node["id"] for node in prof["nodes"] for c in node.get("children", [])}

    def inside(nid):
        while nid is not None:
            if nodes[nid]["callFrame"]["functionName"] in within:
                return True
            nid = parent.get(nid)
        return False
    self_ms = collections.Counter()
    for sid, dt in zip(prof["samples"], prof["timeDeltas"]):
        if not inside(sid):
            continue
        f = nodes[sid]["callFrame"]
        where = "%s:%d" % (f["url"].rsplit("/", 1)[-1], f["lineNumber"] + 1) if f["url"] else "(native)"
        self_ms["%s %s" % (f["functionName"] or "(anonymous)", where)] += dt / 1000
    return self_ms.most_common(n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tindrel", default=os.path.join(ROOT, "build", "tindrel"))
    ap.add_argument("--deps", default=os.path.join(ROOT, ".deps"))
    ap.add_argument("--visits", type=int, default=15)
    ap.add_argument("--draws", type=int, default=3)
    ap.add_argument("--profile", help="write a CPU profile of the last draw here")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="ui-budgets.")
    serve = page_test.Serve(args.tindrel, args.deps, tmp)
    b = page_test.Browser(os.path.join(tmp, "profile"), os.devnull, tmp)
    try:
        print("load average %.2f %.2f %.2f" % os.getloadavg(), flush=True)
        fresh_tab(b, cache=False)
        first = visit(b, serve.base + "/ui/")
        fcp, response, dcl, floor = [], [], [], []
        for _ in range(args.visits):
            v = visit(b, serve.base + "/ui/")
            floor.append(visit(b, serve.base + "/ui/scores.md", ready="true")["fcp"])
            fcp.append(v["fcp"])
            response.append(v["response"])
            dcl.append(v["dcl"])
        print("transfer     %.1f KB compressed in %d files (budget 100 KB), %.1f KB uncompressed: %s" % (
            first["wire"] / 1000, len(first["files"]), first["bytes"] / 1000,
            ", ".join("%s %d/%d" % (f, w, n) for f, w, n in first["files"])))
        print("first paint  %s; the tab's first visit %.1f ms" % (spread(fcp, " ms"), first["fcp"]))
        print("             a plain text file %s" % spread(floor, " ms"))
        if fcp:
            print("             ratio %.2f of the text file's median (budget 1.5)" % (
                statistics.median(fcp) / statistics.median(floor)))
        print("             document received %s, DOMContentLoaded %s" % (spread(response, " ms"), spread(dcl, " ms")),
              flush=True)
        if args.draws:
            wav = thirty_minutes(args.deps, tmp)
            draws = []
            for i in range(args.draws):
                ms, frames, lanes, prof = draw_once(b, serve.base, wav, args.profile and i == args.draws - 1)
                draws.append(ms)
                print("draw %d       %.1f ms, %s lanes; long frames: %s" % (
                    i + 1, ms, lanes, "; ".join("%.0f ms (scripts %.0f, style and layout %.0f) %s" % (
                        f["duration"], f["script"], f["style"], f["scripts"]) for f in frames) or "none"), flush=True)
                if prof:
                    with open(args.profile, "w") as out:
                        json.dump(prof, out)
                    for name, ms_ in heaviest(prof):
                        print("             %8.1f ms  %s" % (ms_, name))
            print("draw         %s for 30 minutes (budget 100 ms)" % spread(draws, " ms"))
        print("load average %.2f %.2f %.2f" % os.getloadavg())
    finally:
        b.close()
        serve.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
