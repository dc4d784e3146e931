#!/usr/bin/env python3
"""A crash-log server on 127.0.0.1 for tests.

    upload_server.py STATUS BODY

Prints "port N" once listening, then one JSON line per POST:
{"path": ..., "content_type": ..., "fields": [[name, value], ...]} with the
form fields in the order they came. Every POST is answered with STATUS and BODY.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

STATUS = int(sys.argv[1])
BODY = sys.argv[2].encode()


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("ascii")
        fields = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=True)
        print(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                          "fields": fields}), flush=True)
        self.send_response(STATUS)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
