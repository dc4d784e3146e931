"""TCP 52020: the receiver's input channel.

The receiver accepts the sender's connection and writes 8-byte input messages
to it (touch, character, key, mouse); the sender never answers.

Options:
    port     listening port (52020)
    script   hex strings written one by one as soon as a sender connects
Actions:
    send     {"hex": "..."}: writes these bytes (any length) to the connected sender
    flood    {"hex": "...", "bytes": n}: writes the bytes over and over, n in all, as
             fast as the sender takes them (in the background; answers at once)
    close    closes the sender's connection
Records:
    connected {"peer": address}, closed, sent (bytes), received (bytes),
    flooded {"bytes": n written before the end or a closed connection}
"""

import socket
import threading

from .base import Service, hexdata


class InputService(Service):
    NAME = "input"
    DEFAULTS = {"port": 52020, "script": []}

    def __init__(self, core):
        super().__init__(core)
        self.server = None
        self.conn = None
        self.conn_lock = threading.Lock()
        self.stopping = threading.Event()

    def start(self):
        self.stopping.clear()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("0.0.0.0", int(self.opt("port"))))
        self.server.listen(4)
        self.server.settimeout(0.2)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def stop(self):
        self.stopping.set()
        if self.server:
            self.server.close()
            self.server = None
        self.close_current()

    def accept_loop(self):
        server = self.server
        while not self.stopping.is_set():
            try:
                conn, peer = server.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.close_current()
            with self.conn_lock:
                self.conn = conn
            self.record("connected", {"peer": peer[0]})
            for item in self.opt("script") or []:
                self.write(conn, bytes.fromhex(item))
            threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    def read_loop(self, conn):
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            self.record("received", hexdata(data))
        self.record("closed")

    def write(self, conn, data):
        conn.sendall(data)
        self.record("sent", hexdata(data))

    def flood(self, conn, unit, total):
        chunk = unit * max(1, 65536 // len(unit))
        written = 0
        try:
            while written < total:
                piece = chunk[:total - written]
                conn.sendall(piece)
                written += len(piece)
        except OSError:
            pass
        self.record("flooded", {"bytes": written})

    def close_current(self):
        with self.conn_lock:
            conn, self.conn = self.conn, None
        if conn:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def call(self, action, args):
        if action == "send":
            with self.conn_lock:
                conn = self.conn
            if conn is None:
                raise ValueError("no sender connected")
            data = bytes.fromhex(args["hex"])
            self.write(conn, data)
            return {"sent": len(data)}
        if action == "flood":
            with self.conn_lock:
                conn = self.conn
            if conn is None:
                raise ValueError("no sender connected")
            threading.Thread(target=self.flood, args=(conn, bytes.fromhex(args["hex"]), int(args["bytes"])),
                             daemon=True).start()
            return {"started": True}
        if action == "close":
            self.close_current()
            return {"closed": True}
        return super().call(action, args)


SERVICES = [InputService]
