"""Serves one folder over HTTP on an ephemeral loopback port for update and export tests.

Prints the port on its first line, then appends one line per request (method and path) to the
file named by its second argument, so a test can prove that a request came, or that none did.
Paths listed in the folder's ".status" file as "PATH CODE" answer with that status instead;
"PATH 302 LOCATION" redirects there.
"""
import http.server
import os
import sys

root, log_path = sys.argv[1], sys.argv[2]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def _record(self):
        with open(log_path, "a") as log:
            log.write(f"{self.command} {self.path}\n")

    def _scripted_status(self):
        try:
            with open(os.path.join(root, ".status")) as f:
                for line in f:
                    path, code, *location = line.split()
                    if path == self.path:
                        return int(code), (location or [None])[0]
        except FileNotFoundError:
            pass
        return None

    def do_GET(self):
        self._record()
        scripted = self._scripted_status()
        if scripted is not None:
            code, location = scripted
            if location:
                self.send_response(code)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_error(code)
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
