#!/usr/bin/env python3
"""A stand-in for the PIN lookup service, on 127.0.0.1 only.

    pin_service.py ANSWERS_JSON

ANSWERS_JSON maps a PIN to {"code": HTTP status, "body": text, "delay_ms": n}.
A PIN without an entry gets 404. The first stdout line is the port; then one
JSON line per request: method, path, content type, raw body and the decoded
tv_pin_code.
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS = json.loads(sys.argv[1])
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        fields = urllib.parse.parse_qs(raw.decode("utf-8"), keep_blank_values=True)
        pin = fields.get("tv_pin_code", [None])[0]
        record = {
            "method": "POST",
            "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "body": raw.decode("utf-8", "replace"),
            "pin": pin,
        }
        with LOCK:
            print(json.dumps(record), flush=True)
        answer = ANSWERS.get(pin, {"code": 404, "body": ""})
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        payload = answer.get("body", "").encode("utf-8")
        try:
            self.send_response(answer.get("code", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            pass  # the client gave up


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
