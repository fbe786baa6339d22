#!/usr/bin/env python3
"""A stand-in for a Luminance instance over HTTPS on loopback, scripted per test.

    luminance_stub.py SCRIPT.json CERT.pem KEY.pem LOG.jsonl

Prints the port it listens on (an ephemeral one) and serves until stdin closes. SCRIPT holds
{"routes": [{"method": M, "path": P, "responses": [R, ...]}]}; a request is matched by method
and raw path (without the query; "*" matches any), takes the route's next response and keeps the last one once
the list is used up. A response R has "status", optional "headers", "delay" (seconds before
answering) and one body form: "body" (text), "body_json" (any JSON), "body_base64" or
"body_size" (that many "a" bytes, sent in 64 KiB chunks). With "reset_after_head" the head goes
out with the body's Content-Length and the connection is then reset, before any body byte; with
"hold_after_head" (seconds) it goes out the same way and then nothing more: the connection is held
until the client hangs up, or closed once that many seconds have passed.
Unmatched requests get 404.
Every request is appended to LOG as one JSON line: method, raw path, query, headers (lower-case
names) and the body in base64, written before the answer so a test can count requests.
"""

import base64
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.routes = json.load(f)["routes"]
        self.used = [0] * len(self.routes)
        self.lock = threading.Lock()

    def next_response(self, method, path):
        with self.lock:
            for i, route in enumerate(self.routes):
                if route["method"] == method and route["path"] in (path, "*"):
                    responses = route["responses"]
                    r = responses[min(self.used[i], len(responses) - 1)]
                    self.used[i] += 1
                    return r
        return {"status": 404, "body": "no such route"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        raw = self.path
        path, _, query = raw.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_base64": base64.b64encode(body).decode(),
        }
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        r = self.server.script.next_response(self.command, path)
        if r.get("delay"):
            time.sleep(r["delay"])
        if "body_json" in r:
            payload = json.dumps(r["body_json"]).encode()
        elif "body_base64" in r:
            payload = base64.b64decode(r["body_base64"])
        elif "body" in r:
            payload = r["body"].encode()
        else:
            payload = None
        size = r.get("body_size", len(payload) if payload is not None else 0)
        try:
            self.send_response(r["status"])
            for name, value in r.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if r.get("reset_after_head"):
                self.reset()
                return
            if r.get("hold_after_head"):
                self.hold(r["hold_after_head"])
                return
            if payload is not None:
                self.wfile.write(payload)
                return
            chunk = b"a" * 65536
            left = size
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            # The client stopped reading (a body it does not need, or one over its limit).
            self.close_connection = True

    def reset(self):
        # Long enough for the head to be read first: a reset discards what is still unsent.
        time.sleep(0.2)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closing the socket itself skips the TLS goodbye, and the zero linger makes it a reset.
        self.connection.close()
        self.close_connection = True

    def hold(self, seconds):
        # Reading is how the hang-up shows: end of stream, or an error for a connection cut
        # without the TLS goodbye.
        deadline = time.monotonic() + seconds
        try:
            while (left := deadline - time.monotonic()) > 0:
                self.connection.settimeout(left)
                if not self.connection.recv(4096):
                    break
        except OSError:  # the time-out, and TLS errors, are OSErrors too
            pass
        self.close_connection = True

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = handle_any


def main():
    script_path, cert, key, log_path = sys.argv[1:5]
    # Room for a burst of concurrent calls while the accept loop does a TLS handshake.
    ThreadingHTTPServer.request_queue_size = 64
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script = Script(script_path)
    server.log_path = log_path
    server.log_lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # The test holds our stdin; when it goes away, so do we.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
