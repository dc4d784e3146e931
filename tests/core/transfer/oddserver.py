#!/usr/bin/env python3
"""HTTP server on 127.0.0.1 with the odd answers a download must survive.

    oddserver.py LOGFILE SIZE

Prints its port on the first line of standard output. Every file is SIZE bytes of
content(i) = i % 251, served without ETag or Last-Modified. Each request is
appended to LOGFILE as one JSON line {"method", "path", "range", "ifrange"}. The
first path segment picks the behaviour (any other: 200 with the whole file):

  /norange/    Accept-Ranges: none; GET always answers 200 with the whole file
  /ignorerange/ Accept-Ranges: bytes, but GET always answers 200 with the whole file
  /badrange/   Accept-Ranges: bytes; a GET with Range answers 206 with bytes from 0
  /stall/      GET sends the first half, is silent for 6 s, then sends the rest
  /early/      GET announces the whole length, sends half and closes
  /empty/      Content-Length 0
  /ranges/     Accept-Ranges: bytes; a GET with "bytes=K-" answers 206 from K
  /missing/    404 with an HTML body
  /broken/     500 with an HTML body
  /getfails/   HEAD as /ranges/; GET answers 500 with an HTML body
  /slowhead/   HEAD answers after 2 s; GET as /norange/
  /endless/    no length anywhere: HEAD without Content-Length, GET answers 200 and
               sends until the connection ends (ENDLESS_CAP bytes at most, then closes)
  /overlong/   HEAD as any file; GET as /endless/
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
SIZE = int(sys.argv[2])
CONTENT = bytes(i % 251 for i in range(SIZE))
LOCK = threading.Lock()
# Where an endless answer gives up, so that a download that fails to stop fills no disk.
ENDLESS_CAP = 768 * 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with LOCK, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "range": self.headers.get("Range"),
                                "ifrange": self.headers.get("If-Range")}) + "\n")

    def kind(self):
        return self.path.split("/")[1] if self.path.count("/") >= 2 else ""

    def head_common(self, kind):
        if kind in ("missing", "broken"):
            body = b"<html>not here</html>"
            self.send_response(404 if kind == "missing" else 500)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return body
        length = 0 if kind == "empty" else SIZE
        self.send_response(200)
        if kind != "endless":
            self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "none" if kind in ("norange", "slowhead") else "bytes")
        self.end_headers()
        return b""

    def do_HEAD(self):
        self.record()
        kind = self.kind()
        if kind == "slowhead":
            time.sleep(2)
        self.head_common(kind)

    def do_GET(self):
        self.record()
        kind = self.kind()
        wanted = self.headers.get("Range")
        if kind in ("missing", "broken"):
            self.wfile.write(self.head_common(kind))
            return
        if kind == "getfails":
            self.wfile.write(self.head_common("broken"))
            return
        if kind == "ranges" and wanted and wanted.startswith("bytes=") and wanted.endswith("-"):
            first = int(wanted[6:-1])
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, SIZE - 1, SIZE))
            self.send_header("Content-Length", str(SIZE - first))
            self.end_headers()
            self.wfile.write(CONTENT[first:])
            return
        if kind == "empty":
            self.head_common(kind)
            return
        if kind in ("endless", "overlong"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = (CONTENT * (1 + (1 << 20) // len(CONTENT)))[:1 << 20]
            sent = 0
            try:
                while sent < ENDLESS_CAP:
                    self.wfile.write(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            return
        if kind == "badrange" and wanted:
            self.send_response(206)
            self.send_header("Content-Range", "bytes 0-%d/%d" % (SIZE - 1, SIZE))
            self.send_header("Content-Length", str(SIZE))
            self.end_headers()
            self.wfile.write(CONTENT)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        half = SIZE // 2
        if kind == "stall":
            self.wfile.write(CONTENT[:half])
            self.wfile.flush()
            time.sleep(6)
            self.wfile.write(CONTENT[half:])
        elif kind == "early":
            self.wfile.write(CONTENT[:half])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(CONTENT)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
