"""The receiver's side of a text port: requests are a verb line followed by a
fixed number of further lines, each ended by CRLF. Shared by the control link
(52040), port 8121, the permission link (53000) and the state channel (52030).

Options every text port understands (set before the service starts where noted):
    accept      "normal", or "stall": the accept queue is kept full so that a
                connect never completes (set before start)
    stall_ms    with "stall": let connections in after this many ms (0: never)
    silent      accept and read, never answer
    replies     {verb: text} the answer to each verb ("" or null: no answer)
    delay_ms    {verb: ms} wait this long before answering that verb
    reply_limit {verb: n} answer only the first n requests of that verb per connection
    close_after {verb: n} close the connection when the nth request of that verb
                arrives (before answering it)

Records: "connect" {conn, peer}, "request" {conn, verb, lines, text, hex, len},
"data" {conn, text, hex, len} for bytes that are no known request, "closed"
{conn, by: "peer" | "receiver"}.
Actions: "push" {text | hex | pieces [gap_ms], [conn], [close]} sends to the open
connections (pieces: one send each, gap_ms apart; close: each is closed right
after the send) and answers how many got it;
"last_spread_ms" answers how long the last pieces took from the first send to the end of the last; "close" closes them all; "connections" answers how many are open;
"release" lets a stalled listener accept.
"""

import contextlib
import socket
import threading
import time

from receiver_services.base import Service, hexdata

COMMON_DEFAULTS = {
    "accept": "normal",
    "stall_ms": 0,
    "silent": False,
    "replies": {},
    "delay_ms": {},
    "reply_limit": {},
    "close_after": {},
}


class Connection:
    def __init__(self, number, sock, peer):
        self.number = number
        self.sock = sock
        self.peer = peer
        self.counts = {}
        # Re-entrant: a text pushed in pieces holds it from the first piece to the last, so
        # that an answer to a request read meanwhile cannot land inside the cut line.
        self.send_lock = threading.RLock()
        self.closed = False

    def send(self, data):
        with self.send_lock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False


class TextPortService(Service):
    PORT = 0
    VERBS = {}  # verb line -> number of lines in the request, the verb line included

    def __init__(self, core):
        super().__init__(core)
        merged = dict(COMMON_DEFAULTS)
        merged.update(self.DEFAULTS)
        self.options = merged
        self.listener = None
        self.thread = None
        self.running = threading.Event()
        self.released = threading.Event()
        self.stall_sockets = []
        self.conns = {}
        self.conns_lock = threading.Lock()
        self.next_conn = 1

    # --- hooks for the port modules -------------------------------------
    def answer(self, conn, verb, lines):
        """The text to send back for one request, or None."""
        return (self.opt("replies") or {}).get(verb)

    # --- life ------------------------------------------------------------
    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("0.0.0.0", self.PORT))
        self.released.clear()
        if self.opt("accept") == "stall":
            self.listener.listen(0)
            self.fill_accept_queue()
        else:
            self.listener.listen(16)
            self.released.set()
        self.listener.settimeout(0.1)
        self.running.set()
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.running.clear()
        if self.thread:
            self.thread.join(5)
            self.thread = None
        for s in self.stall_sockets:
            s.close()
        self.stall_sockets = []
        if self.listener:
            self.listener.close()
            self.listener = None
        self.close_all()

    def fill_accept_queue(self):
        # Connections of our own that are never accepted fill the queue; the kernel
        # then drops further SYNs and the sender's connect hangs.
        for _ in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.PORT))
            except (BlockingIOError, OSError):
                pass
            self.stall_sockets.append(s)
            time.sleep(0.05)

    def release(self):
        if self.released.is_set():
            return
        # Take our own queued connections out of the way, then serve normally.
        deadline = time.time() + 1.0
        while time.time() < deadline:
            try:
                c, peer = self.listener.accept()
            except (socket.timeout, BlockingIOError):
                break
            if peer[0] == "127.0.0.1":
                c.close()
            else:
                self.serve(c, peer)
        for s in self.stall_sockets:
            s.close()
        self.stall_sockets = []
        self.released.set()

    def accept_loop(self):
        started = time.time()
        while self.running.is_set():
            if not self.released.is_set():
                stall_ms = self.opt("stall_ms") or 0
                if stall_ms and (time.time() - started) * 1000 >= stall_ms:
                    self.release()
                else:
                    time.sleep(0.02)
                    continue
            try:
                c, peer = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self.serve(c, peer)

    def serve(self, sock, peer):
        sock.settimeout(None)
        # Every send leaves at once: a piece held back until the sender's previous one is
        # acknowledged would arrive as late as the other side's delayed acknowledgement,
        # which a busy machine stretches past the gaps the tests time.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.conns_lock:
            conn = Connection(self.next_conn, sock, peer)
            self.next_conn += 1
            self.conns[conn.number] = conn
        self.record("connect", {"conn": conn.number, "peer": peer[0]})
        threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    # --- one connection --------------------------------------------------
    def read_loop(self, conn):
        buffer = b""
        while True:
            try:
                chunk = conn.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buffer += chunk
            buffer = self.parse(conn, buffer)
            if conn.closed:
                return
        if not conn.closed:
            if buffer:
                self.record_data(conn, buffer)
            self.record("closed", {"conn": conn.number, "by": "peer"})
            self.drop(conn)

    def parse(self, conn, buffer):
        while buffer and not conn.closed:
            end = buffer.find(b"\r\n")
            if end < 0:
                return buffer  # wait for the rest of the verb line
            verb = buffer[:end].decode("utf-8", "replace")
            need = self.VERBS.get(verb)
            if need is None:
                self.record_data(conn, buffer)
                return b""
            pos = 0
            for _ in range(need):
                nxt = buffer.find(b"\r\n", pos)
                if nxt < 0:
                    return buffer  # the request is not complete yet
                pos = nxt + 2
            raw, buffer = buffer[:pos], buffer[pos:]
            self.handle(conn, verb, raw)
        return buffer

    def record_data(self, conn, data):
        rec = {"conn": conn.number, "text": data.decode("utf-8", "replace")}
        rec.update(hexdata(data))
        self.record("data", rec)

    def handle(self, conn, verb, raw):
        lines = [part.decode("utf-8", "replace") for part in raw.split(b"\r\n")[:-1]]
        rec = {"conn": conn.number, "verb": verb, "lines": lines, "text": raw.decode("utf-8", "replace")}
        rec.update(hexdata(raw))
        self.record("request", rec)
        count = conn.counts.get(verb, 0) + 1
        conn.counts[verb] = count
        close_at = (self.opt("close_after") or {}).get(verb)
        if close_at and count >= close_at:
            self.close(conn)
            return
        if self.opt("silent"):
            return
        limit = (self.opt("reply_limit") or {}).get(verb)
        if limit is not None and count > limit:
            return
        text = self.answer(conn, verb, lines)
        if not text:
            return
        delay = (self.opt("delay_ms") or {}).get(verb, 0)
        if delay:
            time.sleep(delay / 1000.0)
        conn.send(text.encode("utf-8"))

    def close(self, conn):
        with conn.send_lock:
            if conn.closed:
                return
            conn.closed = True
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.sock.close()
        self.record("closed", {"conn": conn.number, "by": "receiver"})
        with self.conns_lock:
            self.conns.pop(conn.number, None)

    def drop(self, conn):
        with conn.send_lock:
            conn.closed = True
        conn.sock.close()
        with self.conns_lock:
            self.conns.pop(conn.number, None)

    def close_all(self):
        with self.conns_lock:
            conns = list(self.conns.values())
        for conn in conns:
            self.close(conn)

    # --- actions ---------------------------------------------------------
    def call(self, action, args):
        if action == "push":
            with self.conns_lock:
                conns = [c for n, c in self.conns.items() if args.get("conn") in (None, n)]
            if "pieces" in args:
                # One text in several sends, gap_ms apart: a line cut by TCP.
                sent = 0
                conns.sort(key=lambda c: c.number)
                with contextlib.ExitStack() as held:
                    for c in conns:
                        held.enter_context(c.send_lock)
                    began = time.monotonic()
                    for i, piece in enumerate(args["pieces"]):
                        if i:
                            time.sleep(args.get("gap_ms", 30) / 1000.0)
                        sent = sum(1 for c in conns if c.send(piece.encode("utf-8")))
                    # From before the first send to after the last: on a busy machine far more than gap_ms.
                    self.last_spread_ms = (time.monotonic() - began) * 1000.0
                return sent
            data = bytes.fromhex(args["hex"]) if "hex" in args else args.get("text", "").encode("utf-8")
            sent = sum(1 for c in conns if c.send(data))
            if args.get("close"):
                # The last words of a receiver that goes: the connection ends right behind them.
                for c in conns:
                    self.close(c)
            return sent
        if action == "close":
            self.close_all()
            return True
        if action == "last_spread_ms":
            return getattr(self, "last_spread_ms", 0.0)
        if action == "connections":
            with self.conns_lock:
                return len(self.conns)
        if action == "release":
            self.release()
            return True
        return super().call(action, args)
