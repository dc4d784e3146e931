"""The receiver's audio port: a UDP socket that records every datagram.

Options:
    port    UDP port to listen on; 0 (the default) picks a free one.
Actions:
    port    -> the port it listens on (also recorded as kind "listening").
Records:
    "listening" {"port": n}
    "datagram"  {"hex": ..., "len": n, "from": "a.b.c.d"}
"""

import socket
import threading

from receiver_services.base import Service, hexdata


class AudioService(Service):
    NAME = "audio"
    DEFAULTS = {"port": 0}

    def __init__(self, core):
        super().__init__(core)
        self.sock = None
        self.thread = None
        self.running = threading.Event()
        self.bound = 0

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Bursts after a busy moment must not be lost in the receiver itself.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
        self.sock.bind(("0.0.0.0", int(self.opt("port") or 0)))
        self.sock.settimeout(0.2)
        self.bound = self.sock.getsockname()[1]
        self.running.set()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.record("listening", {"port": self.bound})

    def serve(self):
        while self.running.is_set():
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                break
            item = hexdata(data)
            item["from"] = peer[0]
            self.record("datagram", item)

    def stop(self):
        self.running.clear()
        if self.thread:
            self.thread.join(2)
        if self.sock:
            self.sock.close()
        self.sock = None
        self.thread = None

    def call(self, action, args):
        if action == "port":
            return self.bound
        return super().call(action, args)


SERVICES = [AudioService]
