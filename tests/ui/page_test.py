#!/usr/bin/python3
"""The browser page in a real browser: Debian's headless Chromium, driven
over the DevTools protocol on a pipe (no driver library), against real
`tindrel serve` processes with the stand-in model. One browser session goes
through the flows a person would:

  load       no console error, no request outside the origin (every request
             is intercepted; one elsewhere is failed and reported)
  diarize    the demo's three-voice conversation opened from a file: three
             lanes, and the summary, the JSON and the RTTM downloads agree
             with what POST /v1/diarize answers for the same audio
  remember   a speaker named and remembered; a second conversation with
             that voice: the page names it, the others stay "unknown"
  compare    two clips of one voice, and of two voices, beside the route's
             cosine
  cancel     a recording cancelled as soon as it is opened: nothing drawn
  microphone a fake microphone fed with a WAV: recorded, then diarized
  keyboard   every control reached with Tab; the file chooser, the timeline,
             zoom and the downloads used from the keyboard alone
  hosted     a server with a key: 401 in plain words without it, a wrong
             key refused when entered, the right one accepted, Try again
             then diarizes the file chosen before; the key in no address
             and no log line
  formats    an MP3 sent as it is with convert=1 (its bytes, not decoded
             samples); an AIFF, which Chromium cannot decode, drawn and
             played from the server's conversion; a silent recording says
             why nothing is shown; one voice says "1 speaker"
  voices     a server that keeps voices (its routes answered here from a
             small store): speakers remembered there and named from it
  errors     each refusal shown with the server's own message: a text
             file, a clip too short, a body past a small memory budget,
             a busy server (Try again), a server gone
  every state: the progress row hidden unless work runs; at 1100 px and at
             a phone's 390x844, no horizontal overflow (scrollWidth <=
             innerWidth) and no axe-core violation (.deps/axe/axe.min.js)

Screenshots of each state go to --out (default build/ui-test). The page's
transfer is printed as a figure, not asserted. Its time budgets (first
paint, drawing a 30-minute recording's answer) are measured by
bench/ui_budgets.py with this file's classes and nothing intercepted: here
every request goes through this script, which would be timed with them.

  /usr/bin/python3 tests/ui/page_test.py --tindrel build/tindrel --deps .deps
"""
import argparse
import array
import base64
import importlib.util
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("diarize", os.path.join(ROOT, "bench", "diarize.py"))
diarize = importlib.util.module_from_spec(spec)
spec.loader.exec_module(diarize)

CHROMIUM = "/usr/bin/chromium"
KEY = "page-test-key-7f3a"

# The demo's conversation (scripts/demo.sh): six turns of three held-out
# voices, a second of silence between turns.
DEMO_TURNS = [("espeak-m6", 14), ("flite-rms", 15), ("festival-ked", 16),
              ("espeak-m6", 17), ("flite-rms", 18), ("festival-ked", 19)]
# A second conversation in which espeak-m6 speaks first, other sentences.
SECOND_TURNS = [("espeak-m6", 18), ("espeak-f4", 14), ("espeak-m6", 19), ("espeak-f4", 16)]


def conversation(corpus, turns, gap=1.0):
    samples = array.array("h")
    for voice, sentence in turns:
        samples += corpus.speech(voice, sentence)
        samples += array.array("h", bytes(2 * int(diarize.RATE * gap)))
    return samples


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---------------------------------------------------------------- the service

class Serve:
    """A `tindrel serve` on loopback; its log is kept."""

    def __init__(self, tindrel, deps, tmp, keys=None, env_extra=None):
        self.log_path = os.path.join(tmp, "serve-%d.log" % id(self))
        port_file = os.path.join(tmp, "port-%d" % id(self))
        env = dict(os.environ, SPEAKER_MODEL_DIR=os.path.join(deps, "model"),
                   SPEAKER_RUNTIME_DIR=os.path.join(deps, "runtime"))
        env.pop("SPEAKER_API_KEYS", None)
        # No store of voices: the page keeps them in the browser (the
        # server's store is the "voices" case's).
        env.pop("XDG_DATA_HOME", None)
        env.pop("SPEAKER_VOICES", None)
        env["HOME"] = ""
        env.update(env_extra or {})
        args = [tindrel, "serve"]
        if keys:
            env["SPEAKER_API_KEYS"] = keys
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            with open(port_file, "w") as f:
                f.write(str(port))
            args += ["--listen", "127.0.0.1:%d" % port]
        else:
            args += ["--local", "--port-file", port_file]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, env=env, stderr=self.log)
        for _ in range(600):
            if os.path.exists(port_file) and open(port_file).read():
                break
            time.sleep(0.05)
        self.base = "http://127.0.0.1:" + open(port_file).read()
        self.key = keys
        for _ in range(600):
            try:
                urllib.request.urlopen(self.base + "/api/health", timeout=5).read()
                break
            except OSError:
                time.sleep(0.05)

    def post(self, path, body, type="audio/wav"):
        headers = {"Content-Type": type}
        if self.key:
            headers["Authorization"] = "Bearer " + self.key
        req = urllib.request.Request(self.base + path, data=body, headers=headers)
        with urllib.request.urlopen(req, timeout=600) as r:
            return r.read()

    def log_text(self):
        self.log.flush()
        return open(self.log_path, encoding="utf-8", errors="replace").read()

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.log.close()


# ---------------------------------------------------------------- the browser

class Browser:
    """Chromium with --remote-debugging-pipe: DevTools messages as JSON
    texts ended by NUL, written to its fd 3 and read from its fd 4."""

    def __init__(self, profile, mic_wav, downloads):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def fds():
            # Move both ends out of the way first: either may already sit on 3 or 4.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--mute-audio",
                "--autoplay-policy=no-user-gesture-required",
                "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                "--use-file-for-fake-audio-capture=" + mic_wav,
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=1200,900",
                "about:blank"]
        self.proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}
        self.events = queue.Queue()
        self.handlers = {}
        self.console_errors = []
        self.requests = []
        self.blocked = []
        self.origin = ""
        threading.Thread(target=self._read, daemon=True).start()
        self.downloads = downloads

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if "id" in msg:
                    slot = self.waiting.pop(msg["id"], None)
                    if slot:
                        slot.put(msg)
                else:
                    h = self.handlers.get(msg["method"])
                    if h:
                        h(msg.get("params", {}), msg.get("sessionId"))

    def send(self, method, params=None, session=None, wait=True, timeout=60):
        with self.lock:
            self.next_id += 1
            mid = self.next_id
            slot = queue.Queue() if wait else None
            if slot:
                self.waiting[mid] = slot
            msg = {"id": mid, "method": method, "params": params or {}}
            if session:
                msg["sessionId"] = session
            os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        if not wait:
            return None
        reply = slot.get(timeout=timeout)
        if "error" in reply:
            raise Failure("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        s = self.session
        self.handlers["Runtime.consoleAPICalled"] = self._console
        self.handlers["Runtime.exceptionThrown"] = lambda p, _: self.console_errors.append(
            "exception: " + json.dumps(p["exceptionDetails"])[:500])
        self.handlers["Log.entryAdded"] = lambda p, _: (
            self.console_errors.append("log: " + p["entry"].get("text", "")) if p["entry"]["level"] == "error" else None)
        self.handlers["Fetch.requestPaused"] = self._paused
        self.handlers["Page.fileChooserOpened"] = self._chooser
        for m in ("Runtime.enable", "Log.enable", "Page.enable", "DOM.enable"):
            self.send(m, session=s)
        self.send("Fetch.enable", {"patterns": [{"urlPattern": "*"}]}, session=s)
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": 1100, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=s)
        self.send("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})
        self.send("Page.setInterceptFileChooserDialog", {"enabled": True}, session=s)
        self.chooser_file = None
        self.fake = []  # [(url part, status, headers, body)], each answered once instead of the server
        # fn(request) -> (status, headers, body) to answer a request instead of
        # the server, or None to let it through.
        self.route = None

    def viewport(self, width, height, mobile=False):
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
                  session=self.session)

    def _console(self, p, _):
        if p["type"] in ("error", "assert"):
            self.console_errors.append("console: " + " ".join(str(a.get("value", a.get("description"))) for a in p["args"]))

    def _paused(self, p, session):
        url = p["request"]["url"]
        self.requests.append(url)
        answer = None
        for i, (part, status, headers, body) in enumerate(self.fake):
            if part in url:
                del self.fake[i]
                answer = (status, headers, body)
                break
        if answer is None and self.route:
            answer = self.route(p["request"])
        if answer is not None:
            status, headers, body = answer
            self.send("Fetch.fulfillRequest", {
                "requestId": p["requestId"], "responseCode": status,
                "responseHeaders": [{"name": k, "value": v} for k, v in headers.items()],
                "body": base64.b64encode(body).decode()}, session=session, wait=False)
            return
        if self.origin and (url == self.origin or url.startswith(self.origin + "/")):
            self.send("Fetch.continueRequest", {"requestId": p["requestId"]}, session=session, wait=False)
        else:
            self.blocked.append(url)
            self.send("Fetch.failRequest", {"requestId": p["requestId"], "errorReason": "BlockedByClient"},
                      session=session, wait=False)

    def _chooser(self, p, session):
        if self.chooser_file:
            self.send("DOM.setFileInputFiles", {"files": [self.chooser_file], "backendNodeId": p["backendNodeId"]},
                      session=session, wait=False)
            self.chooser_file = None

    def goto(self, url):
        self.origin = url.split("/ui/")[0]
        self.send("Page.navigate", {"url": url}, session=self.session)
        self.wait("document.readyState === 'complete'")

    def eval(self, expr, timeout=60):
        r = self.send("Runtime.evaluate", {"expression": expr, "awaitPromise": True, "returnByValue": True},
                      session=self.session, timeout=timeout)
        if "exceptionDetails" in r:
            raise Failure("page: %s: %s" % (expr[:80], r["exceptionDetails"].get("exception", {}).get("description")))
        return r["result"].get("value")

    def wait(self, expr, timeout=120, what=None):
        end = time.time() + timeout
        while time.time() < end:
            if self.eval(expr, timeout=max(60, timeout)):
                return
            time.sleep(0.1)
        raise Failure("timed out waiting for %s" % (what or expr))

    def set_files(self, selector, paths):
        doc = self.send("DOM.getDocument", {"depth": 0}, session=self.session)["root"]["nodeId"]
        node = self.send("DOM.querySelector", {"nodeId": doc, "selector": selector}, session=self.session)["nodeId"]
        self.send("DOM.setFileInputFiles", {"files": paths, "nodeId": node}, session=self.session)

    def click(self, selector):
        self.eval("document.querySelector(%s).click()" % json.dumps(selector))

    def key(self, key, code=None, vk=0, text=None):
        down = {"type": "keyDown", "key": key, "code": code or key, "windowsVirtualKeyCode": vk,
                "nativeVirtualKeyCode": vk}
        if text:
            down["text"] = text
        self.send("Input.dispatchKeyEvent", down, session=self.session)
        self.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": key, "code": code or key,
                                             "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk},
                  session=self.session)

    def tab(self):
        self.key("Tab", "Tab", 9)

    def type_text(self, text):
        self.send("Input.insertText", {"text": text}, session=self.session)

    def screenshot(self, path, selector=None, window=False):
        params = {"format": "png", "captureBeyondViewport": not window}
        if window:
            pass
        elif selector:
            box = self.eval("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.x + scrollX, r.y + scrollY, r.width, r.height]; })()" % json.dumps(selector))
            params["clip"] = {"x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1}
        else:
            size = self.send("Page.getLayoutMetrics", session=self.session)["cssContentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
        data = self.send("Page.captureScreenshot", params, session=self.session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.send("Browser.close", wait=False)
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- flows

def summary(b):
    return b.eval("""[...document.querySelectorAll('#summary li.speaker')].map(li => ({
        speaker: li.dataset.speaker, voice: li.querySelector('.voice').textContent,
        talk: li.querySelector('.talk').textContent, share: li.querySelector('.share').textContent,
        turns: li.querySelector('.turns').textContent}))""")


def expected_summary(answer):
    talk, turns, last = {}, {}, None
    for s in answer["segments"]:
        talk[s["speaker"]] = talk.get(s["speaker"], 0) + s["end"] - s["start"]
        if s["speaker"] != last:
            turns[s["speaker"]] = turns.get(s["speaker"], 0) + 1
        last = s["speaker"]
    total = sum(talk.values())

    def clock(t):
        whole = round(t * 10)
        m = whole // 600
        s = (whole - 600 * m) / 10
        return "%d:%s%.1f" % (m, "0" if s < 10 else "", s)
    return [{"speaker": sp["speaker"], "talk": clock(talk[sp["speaker"]]),
             "share": "%.1f %%" % (100 * talk[sp["speaker"]] / total), "turns": str(turns[sp["speaker"]])}
            for sp in answer["speakers"]]


def wait_result(b, n_before, timeout=120):
    b.wait("document.querySelector('#result').hidden === false && "
           "performance.getEntriesByName('tindrel-draw').length > %d && "
           "![...document.querySelectorAll('#summary .voice')].some(td => td.textContent === '…')" % n_before,
           timeout=timeout, what="a diarized result")


def draws(b):
    return b.eval("performance.getEntriesByName('tindrel-draw').length")


def downloaded(dirpath, name, timeout=20):
    path = os.path.join(dirpath, name)
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            return open(path, "rb").read()
        time.sleep(0.1)
    raise Failure("no download " + name)


def refusal(serve, path, body, type):
    """The status and the envelope's message of a request the server refuses."""
    try:
        serve.post(path, body, type)
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())["error"]["message"]
    raise Failure("%s was not refused" % path)


def refusal_of_head(serve, path, length, type):
    """The status and message of a request the server refuses from its head
    alone (it closes before the body, which is never sent)."""
    host, port = serve.base.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=30) as c:
        c.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                   % (path, host, type, length)).encode())
        answer = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, body = answer.split(b"\r\n\r\n", 1)
    return int(head.split()[1]), json.loads(body)["error"]["message"]


def error_text(b):
    b.wait("document.querySelector('#error').hidden === false", timeout=120, what="an error message")
    return b.eval("document.querySelector('#error').textContent")


def shows_server_text(text, message):
    """The page quotes the server's message with its first letter up."""
    return (message[:1].upper() + message[1:]) in text


def progress_hidden(b):
    return b.eval("getComputedStyle(document.querySelector('#progress-row')).display === 'none'")


def play_from_turns(b, index=0):
    """Plays a turn from the list beside the timeline; the playhead moves."""
    b.eval("document.querySelector('#player').pause()")
    b.click("#turns button[data-index='%d']" % index)
    b.wait("!document.querySelector('#player').paused", timeout=10, what="the turn to play")
    b.wait("document.querySelector('#timeline').dataset.playhead !== ''", timeout=10, what="the playhead")
    first = float(b.eval("document.querySelector('#timeline').dataset.playhead"))
    b.wait("parseFloat(document.querySelector('#timeline').dataset.playhead) > %f" % first, timeout=10,
           what="the playhead to move")
    b.eval("document.querySelector('#player').pause()")


def make_audio(src, dst, args):
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-i", src] + args + [dst], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tindrel", default=os.path.join(ROOT, "build", "tindrel"))
    ap.add_argument("--deps", default=os.path.join(ROOT, ".deps"))
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "ui-test"))
    ap.add_argument("--only", help="run the load and this one flow only")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="page-test.")
    corpus = diarize.Corpus(args.deps)
    axe_src = open(os.path.join(args.deps, "axe", "axe.min.js"), encoding="utf-8").read()
    files = {}
    for name, turns in (("demo-conversation.wav", DEMO_TURNS), ("second-conversation.wav", SECOND_TURNS),
                        ("microphone.wav", DEMO_TURNS[:3])):
        files[name] = os.path.join(tmp, name)
        diarize.write_wav(files[name], conversation(corpus, turns))
    for name, (voice, sentence) in {"m6-a.wav": ("espeak-m6", 15), "m6-b.wav": ("espeak-m6", 16),
                                    "f4.wav": ("espeak-f4", 15)}.items():
        files[name] = os.path.join(tmp, name)
        diarize.write_wav(files[name], corpus.speech(voice, sentence))
    demo = files["demo-conversation.wav"]
    files["demo.mp3"] = os.path.join(tmp, "demo.mp3")
    make_audio(demo, files["demo.mp3"], ["-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "64k"])
    files["demo.aiff"] = os.path.join(tmp, "demo.aiff")
    make_audio(demo, files["demo.aiff"], ["-ar", "22050", "-c:a", "pcm_s16be"])
    files["silence.wav"] = os.path.join(tmp, "silence.wav")
    diarize.write_wav(files["silence.wav"], array.array("h", bytes(2 * 3 * diarize.RATE)))
    files["short.wav"] = os.path.join(tmp, "short.wav")
    diarize.write_wav(files["short.wav"], corpus.speech("espeak-m6", 15)[:diarize.RATE // 5])
    files["notes.txt"] = os.path.join(tmp, "notes.txt")
    with open(files["notes.txt"], "w") as f:
        f.write("Minutes of the meeting: nothing was decided.\n" * 20)
    # Past a 64 MiB budget's largest body (a quarter, less 32 KiB): ten minutes.
    long = array.array("h")
    one = conversation(corpus, DEMO_TURNS)
    while len(long) < 10 * 60 * diarize.RATE:
        long += one
    files["long.wav"] = os.path.join(tmp, "long.wav")
    diarize.write_wav(files["long.wav"], long)
    downloads = os.path.join(tmp, "downloads")
    os.makedirs(downloads)

    local = Serve(args.tindrel, args.deps, tmp)
    others = []
    b = Browser(os.path.join(tmp, "profile"), files["microphone.wav"], downloads)
    passed, failed = 0, 0

    def step(name, fn):
        nonlocal passed, failed
        t0 = time.time()
        try:
            fn()
            passed += 1
            print("ok    %-11s %5.1f s" % (name, time.time() - t0), flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported with its step
            failed += 1
            print("FAIL  %-11s %s: %s" % (name, type(e).__name__, e), flush=True)
            try:
                b.viewport(1100, 900)
                b.screenshot(os.path.join(args.out, "failed-%s.png" % name))
            except Exception:
                pass

    figures = {"audits": 0}

    def audit(state):
        """The page as it is now, at 1100 px and at a phone's 390x844: no
        work shown when none runs, nothing wider than the window, no
        axe-core violation. A screenshot of each width goes to --out."""
        check(progress_hidden(b), "%s: the progress row shows with no work running" % state)
        for width, height, mobile, tag in ((1100, 900, False, "desktop"), (390, 844, True, "phone")):
            b.viewport(width, height, mobile)
            b.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
            wide, window = b.eval("[document.documentElement.scrollWidth, innerWidth]")
            check(wide <= window, "%s at %s: the page is %d px wide in a %d px window" % (state, tag, wide, window))
            if not b.eval("typeof axe === 'object'"):
                b.eval(axe_src + "\n;true")
            found = b.eval("axe.run(document, {resultTypes: ['violations']}).then(r => r.violations.map(v => "
                           "v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', ')))",
                           timeout=120)
            check(not found, "%s at %s: axe-core: %s" % (state, tag, found))
            if tag == "phone":
                b.screenshot(os.path.join(args.out, "%s-phone.png" % state))
        b.viewport(1100, 900)
        figures["audits"] += 1

    def load():
        b.open_page()
        b.goto(local.base + "/ui/")
        b.wait("document.querySelector('#model').textContent.startsWith('Model ')", what="the model line")
        check(b.eval("document.querySelector('#key-section').hidden"), "the key box shows in local mode")
        time.sleep(0.3)
        nav = b.eval("JSON.stringify([performance.getEntriesByType('navigation')[0], "
                     "...performance.getEntriesByType('resource')])")
        entries = json.loads(nav)
        figures["transfer"] = sum(e.get("encodedBodySize", 0) for e in entries)
        figures["files"] = len(entries)
        check([e["name"] for e in entries if "/api/" in e["name"] or "/v1/" in e["name"]]
              == [local.base + "/api/capabilities"], "the page asked the server more than its capabilities: %s"
              % [e["name"] for e in entries])
        b.screenshot(os.path.join(args.out, "01-loaded.png"))
        check(not b.console_errors, "console errors: %s" % b.console_errors)
        check(not b.blocked, "requests outside the origin: %s" % b.blocked)
        # The page's policy stops a request elsewhere before it leaves.
        b.eval("fetch('http://192.0.2.1/x').catch(() => 0)")
        time.sleep(0.3)
        check(any("Content Security Policy" in e for e in b.console_errors), "no policy stopped a request elsewhere")
        check(not b.blocked, "a request elsewhere left the page: %s" % b.blocked)
        b.console_errors.clear()
        audit("01-loaded")

    state = {}

    def diarized():
        n = draws(b)
        b.set_files("#file-input", [demo])
        wait_result(b, n)
        body = open(demo, "rb").read()
        check(any("/v1/diarize?convert=1" in u for u in b.requests), "the WAV was not sent as it is")
        answer_bytes = local.post("/v1/diarize", body)
        answer = json.loads(answer_bytes)
        check(len(answer["speakers"]) == 3, "the route found %d speakers" % len(answer["speakers"]))
        check(b.eval("document.querySelector('#timeline').dataset.lanes") == "3", "not three lanes")
        check("3 speakers" in b.eval("document.querySelector('#result-info').textContent"), "not '3 speakers'")
        got = summary(b)
        want = expected_summary(answer)
        check([{k: r[k] for k in ("speaker", "talk", "share", "turns")} for r in got] == want,
              "summary %s, route %s" % (got, want))
        # Every turn listed beside the timeline, with its time and speaker.
        turns = b.eval("[...document.querySelectorAll('#turns button')].map(x => x.textContent)")
        check(len(turns) == len(answer["segments"]), "%d turns listed, %d answered" % (len(turns), len(answer["segments"])))
        for text, seg in zip(turns, answer["segments"]):
            check(seg["speaker"] in text, "turn %r is not %s's" % (text, seg["speaker"]))
        b.click("#download-json")
        got_json = downloaded(downloads, "demo-conversation.json")
        if got_json != answer_bytes:
            open(os.path.join(args.out, "json-page.json"), "wb").write(got_json)
            open(os.path.join(args.out, "json-route.json"), "wb").write(answer_bytes)
        check(got_json == answer_bytes, "the JSON download is not the route's answer")
        b.click("#download-rttm")
        rttm = local.post("/v1/diarize?format=rttm", body)
        check(downloaded(downloads, "demo-conversation.rttm") == rttm, "the RTTM download is not the route's RTTM")
        # Click the first turn on the timeline: it plays, and the playhead moves.
        b.eval("(() => { const c = document.querySelector('#timeline'); const r = c.getBoundingClientRect();"
               " const lw = parseFloat(c.dataset.labelWidth); const seg = %s;"
               " const x = r.left + lw + (r.width - lw) * (seg.start + 0.2) / %s;"
               " c.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: r.top + 56 + 15, bubbles: true})); })()"
               % (json.dumps(answer["segments"][0]), answer["seconds"]))
        b.wait("!document.querySelector('#player').paused", timeout=10, what="the clicked turn to play")
        check(b.eval("document.querySelector('#selection').textContent").startswith("S1, "),
              "the selection does not name S1")
        play_from_turns(b, 1)
        check(progress_hidden(b), "the progress row shows beside a finished result")
        b.eval("window.scrollTo(0, 0)")
        b.screenshot(os.path.join(args.out, "02-diarized.png"))
        b.screenshot(os.path.join(args.out, "02-result.png"), "#result")
        audit("02-diarized")
        # What a phone shows of the result (docs/ui-phone.png).
        b.viewport(390, 844, True)
        b.eval("document.querySelector('#result').scrollIntoView()")
        b.screenshot(os.path.join(args.out, "02-result-phone.png"), window=True)
        b.viewport(1100, 900)
        state["answer"] = answer

    def remember():
        b.eval("""(() => { const li = document.querySelector('#summary li[data-speaker="S1"]');
                  const i = li.querySelector('input'); i.value = 'Ada Lovelace-Byron of Ockham'; i.dispatchEvent(new Event('change'));
                  [...li.querySelectorAll('button')].find(x => x.textContent === 'Remember').click(); })()""")
        b.wait("document.querySelector('#voices').textContent.includes('Ada Lovelace-Byron of Ockham')",
               what="Ada among the voices")
        b.wait("document.querySelector('#summary li[data-speaker=\"S1\"] .voice').textContent.startsWith('Ada Lovelace-Byron of Ockham (cosine')",
               what="S1 named Ada")
        n = draws(b)
        b.set_files("#file-input", [files["second-conversation.wav"]])
        wait_result(b, n)
        got = summary(b)
        check(len(got) == 2, "second conversation: %d speakers" % len(got))
        check(got[0]["voice"].startswith("Ada Lovelace-Byron of Ockham (cosine "), "espeak-m6 not named: %s" % got[0]["voice"])
        check(got[1]["voice"].startswith("unknown (best Ada Lovelace-Byron of Ockham, cosine "),
              "the other voice: %s" % got[1]["voice"])
        # The lane shows the whole name: the labels' width fits it.
        check(float(b.eval("document.querySelector('#timeline').dataset.labelWidth")) > 150,
              "the lane labels are too narrow for a long name")
        b.screenshot(os.path.join(args.out, "03-recognised.png"))
        audit("03-recognised")

    def compare():
        def run(a, c):
            b.set_files("#clip-a", [files[a]])
            b.set_files("#clip-b", [files[c]])
            b.eval("document.querySelector('#compare-result').textContent = ''")
            b.click("#compare")
            b.wait("document.querySelector('#compare-result').textContent.startsWith('Cosine')", what="a cosine")
            text = b.eval("document.querySelector('#compare-result').textContent")
            va = json.loads(local.post("/v1/embed", open(files[a], "rb").read()))["embedding"]
            vc = json.loads(local.post("/v1/embed", open(files[c], "rb").read()))["embedding"]
            cos = json.loads(local.post("/v1/score", json.dumps({"a": va, "b": vc}).encode(), "application/json"))["cosine"]
            check(text.startswith("Cosine %.3f:" % cos), "page %r, route %.4f" % (text, cos))
            run.cos = cos
            return text
        # The verdict is the cosine against the threshold the page shows
        # (the model's calibration), whichever side of it this pair falls.
        same = run("m6-a.wav", "m6-b.wav")
        threshold = float(b.eval("document.querySelector('#threshold').value"))
        check(("the same voice" in same) == (run.cos >= threshold), "%s (threshold %s)" % (same, threshold))
        b.screenshot(os.path.join(args.out, "04-compare.png"))
        diff = run("m6-a.wav", "f4.wav")
        check("different voices" in diff, diff)
        audit("04-compare")

    def cancel():
        n = draws(b)
        b.set_files("#file-input", [files["long.wav"]])
        b.click("#cancel")
        b.wait("document.querySelector('#notice').textContent === 'Cancelled.'", timeout=30, what="Cancelled.")
        time.sleep(1)
        check(draws(b) == n, "a cancelled recording was drawn")
        check(b.eval("document.querySelector('#error').hidden"), "cancelling showed an error")
        audit("05-cancelled")

    def microphone():
        n = draws(b)
        b.click("#rec-start")
        b.wait("document.querySelector('#rec-stop').disabled === false", what="recording to start")
        level, end = -60, time.time() + 30
        while time.time() < end:
            level = max(level, b.eval("document.querySelector('#rec-level').value"))
            if b.eval("parseFloat(document.querySelector('#rec-time').textContent.split(':')[1]) >= 6"):
                break
            time.sleep(0.1)
        check(time.time() < end, "six seconds were not recorded")
        b.screenshot(os.path.join(args.out, "05-recording.png"))
        b.click("#rec-stop")
        wait_result(b, n)
        segs = b.eval("document.querySelectorAll('#summary li.speaker').length")
        check(segs >= 1, "no speaker in the recording")
        secs = b.eval("document.querySelector('#result-info').textContent")
        check("microphone" in secs, secs)
        check(level > -60, "the level meter never moved (%s dB)" % level)
        b.screenshot(os.path.join(args.out, "05-recorded.png"))

    def keyboard():
        b.goto(local.base + "/ui/")
        b.wait("document.querySelector('#model').textContent.startsWith('Model ')")
        # Every visible, enabled control, reached with Tab alone.
        controls = b.eval("""[...document.querySelectorAll('button, input, a[href], canvas[tabindex], audio[controls]')]
            .filter(e => !e.disabled && !e.closest('[hidden]')).map(e => e.id || e.textContent.trim())""")
        reached = []
        for _ in range(80):
            b.tab()
            who = b.eval("(e => e.id || e.textContent.trim())(document.activeElement)")
            if who in reached and who == reached[0]:
                break
            if who not in reached:
                reached.append(who)
            # The focused control shows a ring.
            ring = b.eval("(e => { if (e === document.body) return true; const s = getComputedStyle(e);"
                          " return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 ||"
                          " !!e.closest('.drop:focus-within'); })(document.activeElement)")
            check(ring, "no focus ring on %r" % who)
        missing = [c for c in controls if c not in reached]
        check(not missing, "not reached with Tab: %s" % missing)
        # Open a file from the keyboard: focus the file control, press Space.
        b.chooser_file = demo
        b.eval("document.querySelector('#file-input').focus()")
        n = draws(b)
        b.key(" ", "Space", 32, " ")
        wait_result(b, n)
        b.eval("document.querySelector('#timeline').focus()")
        b.key("ArrowRight", "ArrowRight", 39)
        b.key("ArrowRight", "ArrowRight", 39)
        sel = b.eval("document.querySelector('#selection').textContent")
        check(sel.startswith("S2, "), "the second turn is not selected: %r" % sel)
        b.key("Enter", "Enter", 13, "\r")
        b.wait("!document.querySelector('#player').paused", timeout=10, what="Enter to play the turn")
        b.eval("document.querySelector('#player').pause()")
        # The turns list: one stop in the tab order, arrows move in it.
        check(b.eval("document.querySelectorAll('#turns button[tabindex=\"0\"]').length") == 1,
              "the turns list is not one stop in the tab order")
        b.eval("document.querySelector('#turns button[tabindex=\"0\"]').focus()")
        b.key("ArrowDown", "ArrowDown", 40)
        check(b.eval("document.activeElement.dataset.index") == "2", "ArrowDown did not move to the next turn")
        b.key("Enter", "Enter", 13, "\r")
        b.wait("!document.querySelector('#player').paused", timeout=10, what="Enter on a listed turn to play it")
        b.eval("document.querySelector('#player').pause()")
        before = b.eval("document.querySelector('#scroll').value")
        b.eval("document.querySelector('#zoom-in').focus()")
        b.key("Enter", "Enter", 13, "\r")
        b.eval("document.querySelector('#scroll').focus()")
        b.key("End", "End", 35)
        after = b.eval("document.querySelector('#scroll').value")
        check(before != after, "zoom and scroll from the keyboard changed nothing (%s)" % after)
        for f in os.listdir(downloads):
            os.remove(os.path.join(downloads, f))
        b.eval("document.querySelector('#download-rttm').focus()")
        b.key("Enter", "Enter", 13, "\r")
        check(downloaded(downloads, "demo-conversation.rttm").startswith(b"SPEAKER audio 1 "), "RTTM from the keyboard")

    def hosted_mode():
        hosted = Serve(args.tindrel, args.deps, tmp, keys=KEY)
        others.append(hosted)
        b.goto(hosted.base + "/ui/")
        b.wait("document.querySelector('#key-section').hidden === false", what="the key box")
        b.set_files("#file-input", [files["m6-a.wav"]])
        err = error_text(b)
        check("This server needs an API key." in err and shows_server_text(err, "a valid bearer key is required"), err)
        check(b.eval("!!document.querySelector('#retry')"), "no Try again button for a missing key")
        audit("06-hosted-refused")
        # The browser logs the refused requests itself; those are expected.
        b.console_errors[:] = [e for e in b.console_errors if "status of 401" not in e]
        b.screenshot(os.path.join(args.out, "06-hosted-refused.png"))
        # A wrong key is refused when entered, and not kept.
        b.eval("document.querySelector('#key-input').focus()")
        b.type_text("not-the-key")
        b.key("Enter", "Enter", 13, "\r")
        b.wait("document.querySelector('#key-status').textContent.includes('refused this key')", what="the wrong key refused")
        check(b.eval("sessionStorage.getItem('tindrel.key')") is None, "a refused key was kept")
        b.eval("document.querySelector('#key-input').value = ''; document.querySelector('#key-input').focus()")
        b.type_text(KEY)
        b.key("Enter", "Enter", 13, "\r")
        b.wait("document.querySelector('#key-status').textContent.includes('accepted')", what="the key accepted")
        b.console_errors[:] = [e for e in b.console_errors if "status of 401" not in e]
        check(b.eval("sessionStorage.getItem('tindrel.key')") == KEY, "the key is not kept for the tab")
        check(b.eval("localStorage.getItem('tindrel.key')") is None, "the key outlives the tab")
        # Try again diarizes the file chosen before, without choosing it again.
        n = draws(b)
        b.click("#retry")
        wait_result(b, n)
        check(b.eval("document.querySelector('#error').hidden"), "an error stays after the key")
        check("1 speaker," in b.eval("document.querySelector('#result-info').textContent"), "not '1 speaker'")
        b.screenshot(os.path.join(args.out, "06-hosted-ok.png"))
        audit("06-hosted-ok")
        check(not any(KEY in u for u in b.requests), "the key went into an address")
        log = hosted.log_text()
        check("path=/ui/ status=200" in log and "path=/v1/diarize status=401" in log and
              "path=/v1/diarize status=200" in log and "path=/v1/score status=401" in log,
              "the server's log misses the page's requests:\n" + log)
        check(KEY not in log, "the key is in the log")

    def formats():
        b.goto(local.base + "/ui/")
        b.wait("document.querySelector('#model').textContent.startsWith('Model ')")
        # An MP3 goes as it is: its own bytes, with convert=1.
        n = draws(b)
        del b.requests[:]
        b.set_files("#file-input", [files["demo.mp3"]])
        wait_result(b, n)
        size = os.path.getsize(files["demo.mp3"])
        check(any(u.startswith(local.base + "/v1/diarize?convert=1") for u in b.requests),
              "the MP3 was not sent with convert=1: %s" % b.requests)
        log = local.log_text().splitlines()
        sent = [line for line in log if "path=/v1/diarize status=200" in line][-1]
        check(("bytes_in=%d" % size) in sent, "the MP3 (%d bytes) was not sent as it is: %s" % (size, sent))
        check(b.eval("document.querySelector('#timeline').dataset.lanes") == "3", "MP3: not three lanes")
        play_from_turns(b, 0)
        # An AIFF, which Chromium cannot decode: drawn and played from the
        # server's conversion.
        n = draws(b)
        del b.requests[:]
        b.set_files("#file-input", [files["demo.aiff"]])
        wait_result(b, n)
        b.wait("!!document.querySelector('#player').getAttribute('src') && "
               "getComputedStyle(document.querySelector('#progress-row')).display === 'none'",
               what="the server's conversion to play")
        check(any(u.startswith(local.base + "/v1/convert?convert=1") for u in b.requests),
              "the AIFF was not converted by the server: %s" % b.requests)
        play_from_turns(b, 2)
        check(b.eval("document.querySelector('#error').hidden"), "playing the AIFF showed an error")
        b.screenshot(os.path.join(args.out, "07-aiff.png"))
        audit("07-aiff")
        # A silent recording says why there is nothing to show.
        n = draws(b)
        b.set_files("#file-input", [files["silence.wav"]])
        wait_result(b, n)
        check("no speakers" in b.eval("document.querySelector('#result-info').textContent"), "not 'no speakers'")
        check(b.eval("!document.querySelector('#no-speech').hidden && "
                     "document.querySelector('#no-speech').textContent.startsWith('No speech was found')"),
              "a silent recording does not say why nothing is shown")
        check(b.eval("document.querySelector('#result-body').hidden"), "an empty result shows its empty parts")
        b.screenshot(os.path.join(args.out, "08-silence.png"))
        audit("08-silence")

    def errors():
        b.goto(local.base + "/ui/")
        b.wait("document.querySelector('#model').textContent.startsWith('Model ')")
        # Not a recording: the server's reason.
        _, message = refusal(local, "/v1/diarize?convert=1", open(files["notes.txt"], "rb").read(), "text/plain")
        b.set_files("#file-input", [files["notes.txt"]])
        err = error_text(b)
        check(shows_server_text(err, message) and "could not read this file" in err, err)
        check("415" not in err and "convert=1" not in err and "Content-Type" not in err.split("“")[0], err)
        audit("09-not-audio")
        b.console_errors[:] = [e for e in b.console_errors if "status of 415" not in e]
        # Too short to compare.
        _, message = refusal(local, "/v1/embed?convert=1", open(files["short.wav"], "rb").read(), "audio/wav")
        b.set_files("#clip-a", [files["short.wav"]])
        b.set_files("#clip-b", [files["m6-a.wav"]])
        b.click("#compare")
        err = error_text(b)
        check(shows_server_text(err, message) and "too short" in err, err)
        b.console_errors[:] = [e for e in b.console_errors if "status of 422" not in e]
        # A busy server, five times over: Try again, and then it works.
        busy = json.dumps({"error": {"code": "busy", "message": "server busy: too much request data held at once; "
                                     "retry later"}}).encode() + b"\n"
        b.fake = [("/v1/diarize", 503, {"Content-Type": "application/json", "Retry-After": "1"}, busy)] * 6
        b.set_files("#file-input", [files["m6-a.wav"]])
        err = error_text(b)
        check(shows_server_text(err, "server busy: too much request data held at once; retry later") and
              "busy" in err, err)
        check(not b.fake, "the page did not try six times: %d left" % len(b.fake))
        audit("10-busy")
        b.console_errors[:] = [e for e in b.console_errors if "status of 503" not in e]
        n = draws(b)
        b.click("#retry")
        wait_result(b, n)
        # A body past a small memory budget: the server's own limit.
        small = Serve(args.tindrel, args.deps, tmp, env_extra={"SPEAKER_MEMORY_BUDGET": "64M"})
        others.append(small)
        _, message = refusal_of_head(small, "/v1/diarize?convert=1", os.path.getsize(files["long.wav"]), "audio/wav")
        check("at most" in message, message)
        b.goto(small.base + "/ui/")
        b.wait("document.querySelector('#model').textContent.startsWith('Model ')")
        b.set_files("#file-input", [files["long.wav"]])
        err = error_text(b)
        check(shows_server_text(err, message) and "too large" in err, err)
        audit("11-too-large")
        b.console_errors[:] = [e for e in b.console_errors if "status of 413" not in e]
        # The server gone: said so, and what to do.
        small.close()
        others.remove(small)
        b.set_files("#file-input", [files["m6-a.wav"]])
        err = error_text(b)
        check("could not be reached" in err and "tindrel serve" in err, err)
        audit("12-server-gone")
        b.console_errors[:] = [e for e in b.console_errors if "ERR_CONNECTION_REFUSED" not in e]

    def server_voices():
        """A server that keeps voices, as its routes answer (a small store
        kept here, in the shapes docs/protocol.md gives): the page names
        speakers from it, not from the browser's own store."""
        store = {}
        caps = json.loads(urllib.request.urlopen(local.base + "/api/capabilities").read())
        caps.update(voices=True, threshold=0.55)
        seen = []
        model = "sha256:" + "ab" * 32

        def record(name):
            return {"created": "2026-01-01T00:00:00Z", "model": model, "name": name,
                    "samples": store[name][1], "updated": "2026-01-01T00:00:00Z"}

        def route(req):
            path = urllib.parse.urlsplit(req["url"])
            if not req["url"].startswith(local.base):
                return None
            ok = lambda v: (200, {"Content-Type": "application/json"}, json.dumps(v).encode() + b"\n")
            seen.append("%s %s" % (req["method"], urllib.parse.unquote(path.path)))
            if path.path == "/api/capabilities":
                return ok(caps)
            if path.path == "/v1/voices":
                return ok({"model": model, "threshold": 0.55, "voices": [record(n) for n in sorted(store)]})
            if path.path == "/v1/identify":
                v = json.loads(req["postData"])["embedding"]
                matches = sorted(({"cosine": sum(x * y for x, y in zip(v, e)), "name": n, "same": False}
                                  for n, (e, _) in store.items()), key=lambda m: -m["cosine"])
                return ok({"matches": matches, "model": model, "other_models": 0, "threshold": 0.55})
            if path.path.startswith("/v1/voices/"):
                name = urllib.parse.unquote(path.path[len("/v1/voices/"):])
                if req["method"] == "POST":
                    e = json.loads(req["postData"])["embedding"]
                    store[name] = (e, store.get(name, (None, 0))[1] + 1)
                    return ok(record(name))
                if req["method"] == "DELETE":
                    del store[name]
                    return ok({"deleted": name})
            seen.pop()
            return None

        b.route = route
        try:
            b.goto(local.base + "/ui/")
            b.wait("document.querySelector('#voices-where').textContent.startsWith('Voices are kept by the server')",
                   what="the server's store")
            check(b.eval("document.querySelector('#threshold').value") == "0.55",
                  "the threshold is not the server's calibration: %s" % b.eval("document.querySelector('#threshold').value"))
            check("Ada" not in b.eval("document.querySelector('#voices').textContent"),
                  "the browser's voices are shown beside the server's")
            n = draws(b)
            b.set_files("#file-input", [demo])
            wait_result(b, n)
            b.eval("""(() => { const li = document.querySelector('#summary li[data-speaker="S1"]');
                      const i = li.querySelector('input'); i.value = 'Grace / Hopper'; i.dispatchEvent(new Event('change'));
                      [...li.querySelectorAll('button')].find(x => x.textContent === 'Remember').click(); })()""")
            b.wait("document.querySelector('#voices').textContent.includes('Grace / Hopper (1 sample, on the server)')",
                   what="Grace among the server's voices")
            check("POST /v1/voices/Grace / Hopper" in seen, "the voice was not sent to the server: %s" % seen)
            n = draws(b)
            b.set_files("#file-input", [files["second-conversation.wav"]])
            wait_result(b, n)
            got = summary(b)
            check(got[0]["voice"].startswith("Grace / Hopper (cosine "), "espeak-m6 not named by the server: %s" % got)
            check("POST /v1/identify" in seen, "the server's store was not asked: %s" % seen)
            audit("13-server-voices")
            b.eval("[...document.querySelectorAll('#voices button')].find(x => x.textContent === 'Forget').click()")
            b.wait("document.querySelector('#voices').textContent.startsWith('None yet')", what="Grace forgotten")
            check(not store and "DELETE /v1/voices/Grace / Hopper" in seen, "the voice was not deleted on the server")
        finally:
            b.route = None

    try:
        steps = [("load", load), ("diarize", diarized), ("remember", remember), ("compare", compare),
                 ("cancel", cancel), ("microphone", microphone), ("keyboard", keyboard), ("hosted", hosted_mode),
                 ("formats", formats), ("errors", errors), ("voices", server_voices)]
        for name, fn in steps:
            if not args.only or name in ("load", args.only):
                step(name, fn)
        if b.console_errors:
            failed += 1
            print("FAIL  console     %s" % b.console_errors[:5])
        if b.blocked:
            failed += 1
            print("FAIL  origin      requests outside the origin: %s" % b.blocked)
    finally:
        b.close()
        local.close()
        for s in others:
            s.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("page: %d files, %.1f KB compressed on the first visit (budget 100 KB; bench/ui_budgets.py measures it); "
          "%d states audited at two widths" % (figures.get("files", 0), figures.get("transfer", 0) / 1000, figures["audits"]))
    print("screenshots: %s" % args.out)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
