"""A loopback stand-in of the service origin for browser sign-in tests.

Serves HTTPS for the name "ovra.localhost" (which resolves to loopback without DNS) on an
ephemeral port of 127.0.0.1, with a fresh self-signed certificate: the fork reserve endpoint,
which notes each request's app-version header, and a page at /login for the hand-off. Prints
the port once listening.
Usage: signin_standin.py SCRATCH_DIR
"""
import http.server
import json
import os
import ssl
import subprocess
import sys


def main():
    scratch = sys.argv[1]
    cert = os.path.join(scratch, "cert.pem")
    key = os.path.join(scratch, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=ovra.localhost",
         "-addext", "subjectAltName=DNS:ovra.localhost"],
        check=True, capture_output=True)
    reserves = open(os.path.join(scratch, "reserves.jsonl"), "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def reply(self, status, body, content_type):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/api/auth/v4/sessions/forks":
                reserves.write(json.dumps({"appversion": self.headers.get("x-kv-appversion")}) + "\n")
                self.reply(200, json.dumps({"Selector": "sel+1/x", "UserCode": "0123ABCD"}), "application/json")
            elif self.path == "/login":
                self.reply(200, "<!doctype html><title>hand-off</title><p id='handoff'>signing in</p>", "text/html")
            else:
                self.reply(404, "not found", "text/plain")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
