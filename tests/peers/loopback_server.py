# A loopback HTTP server for the HTTP client's tests and benchmarks, in a process of its own, so it
# keeps its descriptors and its CPU to itself. Prints its port, then serves until it is killed.
#
#     loopback_server.py [--keep-connections] [--tls CERT KEY]
#
# "/held" is an event stream that ticks every 100 ms until the client hangs up; "/close" answers
# "{}" and closes the connection; any other GET answers "{}". It speaks HTTP/1.0, so every request
# needs a socket of its own, unless --keep-connections makes it HTTP/1.1, keeping each connection
# but after "/close". With --tls it speaks HTTPS with that certificate and key.
import http.server
import socketserver
import ssl
import sys
import time

args = sys.argv[1:]
keep_connections = "--keep-connections" in args
context = None
if "--tls" in args:
    at = args.index("--tls")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args[at + 1], args[at + 2])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1" if keep_connections else "HTTP/1.0"

    def setup(self):
        if context:
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        if self.path == "/held":
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"data: tick\n\n")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                return
        if self.path == "/close":
            self.send_header("Connection", "close")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def get_request(self):
        sock, address = self.socket.accept()
        if not context:
            return sock, address
        # The handshake runs in the connection's own thread, so a slow or refused one holds up
        # no other.
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
