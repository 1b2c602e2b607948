#!/usr/bin/env python3
"""A loopback HTTP(S) server for tindrel's tests.

Prints its port on the first line of standard output once it listens, then
serves until killed. Each request's path is appended to --log (one line) when
given. The first path element picks the behaviour; the rest names a file
under --root where one is served:

  /files/<p>        the file, with Content-Length
  /nolength/<p>     the file, no Content-Length (the body ends at close)
  /slow/<p>         the file in 64 KiB pieces, 0.2 s apart
  /stall/<p>        headers announcing the whole file, half of it, then silence
  /silent/...       accepts, reads the request, never answers
  /redirect/<n>/... 302 to /redirect/<n-1>/...; at 0 to the rest of the path
  /loop/...         302 to itself, for ever
  /away/<scheme>/<host:port>/<p>  302 to <scheme>://<host:port>/<p>
  /s<code>/...      that status with body "status <code>\n"
  /ua/...           200 with the request's User-Agent as the body
  /health/<kind>/api/health  kind: ok, empty, big (10000 bytes), down (503
                    "  down\n"), c201, c204, e503 (503, empty body)
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, length=True, ctype="application/octet-stream"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def read_file(self, rest):
        path = os.path.normpath(os.path.join(self.server.root, rest))
        if not path.startswith(self.server.root) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write(self.path + "\n")
        parts = self.path.lstrip("/").split("/", 1)
        mode, rest = parts[0], parts[1] if len(parts) > 1 else ""
        if mode in ("files", "nolength", "slow", "stall"):
            data = self.read_file(rest)
            if data is None:
                return self.send_body(404, b"404 page not found\n")
            if mode == "files":
                return self.send_body(200, data)
            if mode == "nolength":
                return self.send_body(200, data, length=False)
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if mode == "stall":
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                time.sleep(600)
                return
            for i in range(0, len(data), 65536):
                self.wfile.write(data[i : i + 65536])
                self.wfile.flush()
                time.sleep(0.2)
            return
        if mode == "silent":
            time.sleep(600)
            return
        if mode == "redirect":
            n, _, tail = rest.partition("/")
            n = int(n)
            target = "/redirect/%d/%s" % (n - 1, tail) if n > 0 else "/" + tail
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "away":
            scheme, hostport, tail = (rest.split("/", 2) + ["", ""])[:3]
            self.send_response(302)
            self.send_header("Location", "%s://%s/%s" % (scheme, hostport, tail))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "loop":
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode.startswith("s") and mode[1:].isdigit():
            code = int(mode[1:])
            return self.send_body(code, ("status %d\n" % code).encode())
        if mode == "ua":
            return self.send_body(200, self.headers.get("User-Agent", "").encode())
        if mode == "health":
            kind = rest.split("/", 1)[0]
            if kind == "ok":
                return self.send_body(200, b'{"status":"ok"}\n', ctype="application/json")
            if kind == "empty":
                return self.send_body(200, b"")
            if kind == "big":
                return self.send_body(200, bytes((i * 7) % 251 for i in range(10000)))
            if kind == "down":
                return self.send_body(503, b"  down\n")
            if kind == "e503":
                return self.send_body(503, b"")
            if kind == "c201":
                return self.send_body(201, b"created\n")
            if kind == "c204":
                self.send_response(204)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                return
        self.send_body(404, b"404 page not found\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up early (a cancelled download, a health probe
        # that read enough) are part of the tests, not news.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--log")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.root = os.path.realpath(args.root)
    srv.log = args.log
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    # Ends with the test that started it: standard input closes then.
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
