"""The receiver's board pages over HTTP on TCP 8000: "/getPages" answers the JSON
list {"board_pages": [{"board_page_url": ...}], "board_page_count": n} and
"/board/<name>" the page images.

Options:
  pages        list of {"name": file name, "hex": image bytes}; served at /board/<name>
               and listed in this order
  urls         list of URLs to list instead of the served pages' own URLs (they
               are built from the Host the sender asked for)
  list_body    raw text answered for "/getPages" instead of the list
  status       {path: HTTP status} answered instead (with an empty body)
  hang         list of paths that are never answered (the connection stays open)
  delay_ms     {path: ms} wait before answering
  port         the port listened on (8000; set before start)

Records: "get" {"path", "from"} for every request.
"""

import http.server
import json
import threading
import time

from receiver_services.base import Service


class PagesService(Service):
    NAME = "pages"
    DEFAULTS = {
        "pages": [],
        "urls": None,
        "list_body": None,
        "status": {},
        "hang": [],
        "delay_ms": {},
        "port": 8000,
    }

    def __init__(self, core):
        super().__init__(core)
        self.server = None
        self.thread = None
        self.release = threading.Event()

    def start(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                service.handle(self)

        self.release.clear()
        self.server = http.server.ThreadingHTTPServer(("0.0.0.0", int(self.opt("port"))), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        if self.thread:
            self.thread.join(5)
            self.thread = None

    def handle(self, request):
        path = request.path
        self.record("get", {"path": path, "from": request.client_address[0]})
        if path in (self.opt("hang") or []):
            self.release.wait()
            return
        delay = (self.opt("delay_ms") or {}).get(path, 0)
        if delay:
            time.sleep(delay / 1000.0)
        status = (self.opt("status") or {}).get(path)
        if status:
            self.reply(request, int(status), b"", "text/plain")
            return
        if path == "/getPages":
            body = self.opt("list_body")
            if body is None:
                body = json.dumps(self.page_list(request.headers.get("Host", "")))
            self.reply(request, 200, body.encode("utf-8"), "application/json")
            return
        for page in self.opt("pages") or []:
            if path == "/board/" + page["name"]:
                self.reply(request, 200, bytes.fromhex(page["hex"]), "image/jpeg")
                return
        self.reply(request, 404, b"", "text/plain")

    def page_list(self, host):
        urls = self.opt("urls")
        if urls is None:
            urls = ["http://%s/board/%s" % (host, page["name"]) for page in self.opt("pages") or []]
        return {"board_pages": [{"board_page_url": url} for url in urls], "board_page_count": len(urls)}

    @staticmethod
    def reply(request, status, body, kind):
        request.send_response(status)
        request.send_header("Content-Type", kind)
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)


SERVICES = [PagesService]
