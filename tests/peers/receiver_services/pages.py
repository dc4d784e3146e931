"""The receiver's board pages over HTTP on TCP 8000: "/getPages" answers the JSON
list {"board_pages": [{"board_page_url": ...}], "board_page_count": n} and
"/board/<name>" the page images (typed by their bytes: a board serves JPEG).

Options:
  pages        list of {"name": file name, "hex": image bytes}; served at /board/<name>
               and listed in this order; with "count": n one entry stands for n pages
               of the same bytes, named by "name" with "{n}" replaced by 0 .. n-1
  pages_file   a JSON file holding such a list, served after "pages" (a list too long
               for one command-line argument)
  page_delay_ms  wait before answering any page image
  urls         list of URLs to list instead of the served pages' own URLs (they
               are built from the Host the sender asked for)
  list_body    raw text answered for "/getPages" instead of the list
  status       {path: HTTP status} answered instead (with an empty body)
  hang         list of paths that are never answered (the connection stays open)
  delay_ms     {path: ms} wait before answering
  port         the port listened on (8000; set before start)
  files        {path: hex} files the receiver offers for download, answered to
               GET and HEAD at that exact path (still percent-encoded)
  unsized      {path: seconds} files offered without a length: HEAD answers no
               Content-Length, GET streams zero bytes as fast as the sender reads
               them for that long, then closes the connection

Records: "get" {"path", "from", "in_flight"} for every GET ("in_flight": the GETs
being answered at that moment, this one included), "head" the same for every HEAD.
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
        "pages_file": None,
        "urls": None,
        "list_body": None,
        "status": {},
        "hang": [],
        "delay_ms": {},
        "port": 8000,
        "files": {},
        "page_delay_ms": 0,
        "unsized": {},
    }

    def __init__(self, core):
        super().__init__(core)
        self.server = None
        self.thread = None
        self.release = threading.Event()
        self.in_flight = 0

    def start(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                service.handle(self)

            def do_HEAD(self):
                service.handle(self, head=True)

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

    def handle(self, request, head=False):
        with self.lock:
            self.in_flight += 1
            in_flight = self.in_flight
        try:
            self.answer(request, head, in_flight)
        finally:
            with self.lock:
                self.in_flight -= 1

    def pages(self):
        out, listed = [], list(self.opt("pages") or [])
        if self.opt("pages_file"):
            with open(self.opt("pages_file")) as source:
                listed += json.load(source)
        for page in listed:
            if "count" in page:
                out += [{"name": page["name"].replace("{n}", str(n)), "hex": page["hex"]}
                        for n in range(int(page["count"]))]
            else:
                out.append(page)
        return out

    def answer(self, request, head, in_flight):
        path = request.path
        self.record("head" if head else "get", {"path": path, "from": request.client_address[0],
                                                "in_flight": in_flight})
        if self.offer_file(request, path, head):
            return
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
        if path.startswith("/board/") and self.opt("page_delay_ms"):
            time.sleep(self.opt("page_delay_ms") / 1000.0)
        for page in self.pages():
            if path == "/board/" + page["name"]:
                body = bytes.fromhex(page["hex"])
                self.reply(request, 200, body, "image/png" if body.startswith(b"\x89PNG") else "image/jpeg")
                return
        self.reply(request, 404, b"", "text/plain")

    def offer_unsized(self, request, path, head):
        seconds = (self.opt("unsized") or {}).get(path)
        if seconds is None:
            return False
        request.send_response(200)
        request.send_header("Content-Type", "application/octet-stream")
        request.send_header("Connection", "close")
        request.end_headers()
        request.close_connection = True
        if head:
            return True
        chunk = bytes(256 * 1024)
        end = time.monotonic() + float(seconds)
        try:
            while time.monotonic() < end and not self.release.is_set():
                request.wfile.write(chunk)
        except OSError:
            pass  # the sender stopped reading
        return True

    def offer_file(self, request, path, head):
        if self.offer_unsized(request, path, head):
            return True
        offered = (self.opt("files") or {}).get(path)
        if offered is None:
            return False
        body = bytes.fromhex(offered)
        request.send_response(200)
        request.send_header("Content-Type", "application/octet-stream")
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        if not head:
            request.wfile.write(body)
        return True

    def page_list(self, host):
        urls = self.opt("urls")
        if urls is None:
            urls = ["http://%s/board/%s" % (host, page["name"]) for page in self.pages()]
        return {"board_pages": [{"board_page_url": url} for url in urls], "board_page_count": len(urls)}

    @staticmethod
    def reply(request, status, body, kind):
        request.send_response(status)
        request.send_header("Content-Type", kind)
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)


SERVICES = [PagesService]
