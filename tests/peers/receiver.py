#!/usr/bin/env python3
"""The simulated receiver: speaks the receiver's side of the sender's protocols.

    receiver.py --control SOCKET [--services a,b,...] [--set service.key=value ...]

Run it in the receiver namespace of the test harness. Each port is a service
module under receiver_services/ (one module per protocol); every module that
defines SERVICES is loaded, and --services picks a subset by name.

The test drives it over a Unix socket (filesystem path, so it works across
network namespaces) with one JSON object per line, answered by one JSON line:

    {"cmd": "ping"}                                  -> {"ok": true}
    {"cmd": "records", "service": "discovery"}       -> {"ok": true, "records": [...]}
    {"cmd": "clear"}                                 -> {"ok": true}
    {"cmd": "set", "service": "discovery", "key": "reply", "value": "..."}
    {"cmd": "call", "service": "...", "action": "...", "args": {...}}
    {"cmd": "stop", "service": "..."} / {"cmd": "start", "service": "..."}
    {"cmd": "quit"}

A record is {"service": name, "kind": text, "time": seconds, "data": ...}; bytes
are recorded as lowercase hexadecimal text under "hex".
"""

import argparse
import importlib
import json
import os
import pkgutil
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


from receiver_services.base import Service, hexdata  # noqa: E402,F401


class Core:
    def __init__(self):
        self.records = []
        self.records_lock = threading.Lock()
        self.services = {}
        self.running = set()
        self.quit = threading.Event()

    def record(self, service, kind, data=None):
        with self.records_lock:
            self.records.append({"service": service, "kind": kind, "time": time.time(), "data": data})

    def load(self, wanted):
        package = "receiver_services"
        path = os.path.join(HERE, package)
        for info in sorted(pkgutil.iter_modules([path]), key=lambda m: m.name):
            module = importlib.import_module(package + "." + info.name)
            for cls in getattr(module, "SERVICES", []):
                if wanted and cls.NAME not in wanted:
                    continue
                self.services[cls.NAME] = cls(self)

    def start(self, name):
        if name not in self.running:
            self.services[name].start()
            self.running.add(name)

    def stop(self, name):
        if name in self.running:
            self.services[name].stop()
            self.running.discard(name)

    def handle(self, request):
        cmd = request.get("cmd")
        name = request.get("service")
        if cmd == "ping":
            return {"ok": True, "services": sorted(self.running)}
        if cmd == "records":
            with self.records_lock:
                recs = [r for r in self.records if name is None or r["service"] == name]
            return {"ok": True, "records": recs}
        if cmd == "clear":
            with self.records_lock:
                self.records = [r for r in self.records if name is not None and r["service"] != name]
            return {"ok": True}
        if cmd == "quit":
            self.quit.set()
            return {"ok": True}
        if name not in self.services:
            return {"ok": False, "error": "no service %r" % name}
        service = self.services[name]
        if cmd == "set":
            service.set(request["key"], request.get("value"))
            return {"ok": True}
        if cmd == "call":
            return {"ok": True, "result": service.call(request["action"], request.get("args") or {})}
        if cmd == "stop":
            self.stop(name)
            return {"ok": True}
        if cmd == "start":
            self.start(name)
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}

    def serve_control(self, path):
        if os.path.exists(path):
            os.unlink(path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(8)
        server.settimeout(0.2)
        while not self.quit.is_set():
            try:
                conn, _ = server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.control_client, args=(conn,), daemon=True).start()
        server.close()
        os.unlink(path)

    def control_client(self, conn):
        with conn:
            stream = conn.makefile("rwb")
            for line in stream:
                try:
                    answer = self.handle(json.loads(line))
                except Exception as exc:  # the test sees the error instead of a hang
                    answer = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
                stream.write(json.dumps(answer).encode() + b"\n")
                stream.flush()


def parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--control", required=True, help="path of the control socket")
    parser.add_argument("--services", default="", help="comma-separated services to run (default: all)")
    parser.add_argument("--set", action="append", default=[], help="service.key=value (JSON or text)")
    args = parser.parse_args()

    core = Core()
    wanted = set(filter(None, args.services.split(",")))
    core.load(wanted)
    for item in args.set:
        target, _, value = item.partition("=")
        service, _, key = target.partition(".")
        core.services[service].set(key, parse_value(value))
    for name in sorted(core.services):
        core.start(name)
    try:
        core.serve_control(args.control)
    finally:
        for name in sorted(core.running):
            core.stop(name)


if __name__ == "__main__":
    main()
