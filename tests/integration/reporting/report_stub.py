"""A loopback stand-in of the crash-report endpoint.

Every request body is read with the protocol's own envelope reader (the official SDK's
Envelope.deserialize), never with ours, and each event is written as one JSON line to OUT with
the request's path and headers. Prints the port once listening.
Usage: report_stub.py OUT
"""
import http.server
import json
import sys

from sentry_sdk.envelope import Envelope


def main():
    out = open(sys.argv[1], "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            envelope = Envelope.deserialize(body)
            for item in envelope.items:
                out.write(json.dumps({
                    "path": self.path,
                    "content_type": self.headers.get("Content-Type"),
                    "auth": self.headers.get("X-Sentry-Auth"),
                    "envelope": envelope.headers,
                    "item_type": item.type,
                    "event": item.get_event(),
                }) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
