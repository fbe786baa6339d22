"""The loopback stand-in of the hosted web app for end-to-end tests.

Serves the files of one folder over HTTPS on several ports of one loopback address, with a
fresh self-signed certificate written into a scratch folder. A port of 0 is one the system picks.
Prints "ready" and the ports, in the order given, once listening.
Usage: standin.py SCRATCH_DIR WWW_DIR ADDRESS PORT...
"""
import functools
import http.server
import os
import ssl
import subprocess
import sys
import threading


def main():
    scratch, www, address, ports = sys.argv[1], sys.argv[2], sys.argv[3], [int(p) for p in sys.argv[4:]]
    cert = os.path.join(scratch, "cert.pem")
    key = os.path.join(scratch, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=" + address,
         "-addext", "subjectAltName=IP:" + address],
        check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, fmt, *args):
            sys.stderr.write("%s %s\n" % (self.server.server_port, fmt % args))

        def end_headers(self):
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

    servers = []
    for port in ports:
        server = http.server.ThreadingHTTPServer((address, port), functools.partial(Handler, directory=www))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(" ".join(["ready"] + [str(server.server_port) for server in servers]), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
