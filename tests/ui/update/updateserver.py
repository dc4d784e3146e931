#!/usr/bin/env python3
"""The update service, on 127.0.0.1, for the update checker's tests.

    updateserver.py LOGFILE FOLDER [CERTIFICATE KEY]

Speaks HTTPS with the certificate and key when they are given. Prints its port on
the first line of standard output. Each request is appended to
LOGFILE as a JSON line {"method", "path", "type", "body"} (body as Latin-1 text).

  POST /answer/NAME   answers 200 with the bytes of FOLDER/NAME
  POST /silent        reads the body and never answers
  HEAD, GET /files/NAME  FOLDER/files/NAME, or 404
"""

import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG, FOLDER = sys.argv[1], sys.argv[2]
TLS = sys.argv[3:5]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        with LOCK, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "type": self.headers.get("Content-Type"),
                                "body": body.decode("latin-1")}) + "\n")

    def answer(self, status, body, head_only=False):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record(body)
        if self.path == "/silent":
            time.sleep(60)
            return
        name = os.path.basename(self.path)
        path = os.path.join(FOLDER, name)
        if self.path.startswith("/answer/") and os.path.isfile(path):
            with open(path, "rb") as f:
                self.answer(200, f.read())
        else:
            self.answer(404, b"no such answer")

    def serve_file(self, head_only):
        self.record()
        path = os.path.join(FOLDER, "files", os.path.basename(self.path))
        if self.path.startswith("/files/") and os.path.isfile(path):
            with open(path, "rb") as f:
                self.answer(200, f.read(), head_only)
        else:
            self.answer(404, b"", head_only)

    def do_HEAD(self):
        self.serve_file(True)

    def do_GET(self):
        self.serve_file(False)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if TLS:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(TLS[0], TLS[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
