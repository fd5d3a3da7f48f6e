"""A local HTTP service behind a bridged process: `echo_http.py <port>` answers every POST with
{"path": <the raw request target>, "body": <the JSON body>}, and a POST to /fail with status 500.
A request with an Authorization header is answered 400, one whose content type is not JSON 415.
Runs until it is killed."""

import json
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body leave in two writes; without this a kept-alive client waits out the
        # delayed acknowledgement on every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        kind = (self.headers.get("content-type") or "").split(";")[0].strip().lower()
        if self.headers.get("authorization") is not None:
            status, answer = 400, {"error": "echo_http takes no Authorization header"}
        elif kind != "application/json":
            status, answer = 415, {"error": f"echo_http takes application/json, not {kind or 'nothing'}"}
        elif self.path == "/fail":
            status, answer = 500, {"error": "echo_http was asked to fail"}
        else:
            status, answer = 200, {"path": self.path, "body": body}
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    port = int(sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"echo_http listening on {port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
