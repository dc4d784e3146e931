"""TCP 51040: the stream control's OPTIONS, SETUP and TEARDOWN requests.

Records every request ("request": verb, uri, cseq, the header text, the body in
hex and, for SETUP and TEARDOWN, the body decoded as a property list). Options:
  mode         "normal", "refuse" (nothing listens; each connection asked for
               is recorded as "refused", stamped with the time the kernel
               took in its SYN), "stall" (the accept queue
               is kept full, so a connect never completes), "silent" (accept,
               never answer), "silent_options" (answer SETUP only),
               "drip_options" (answer SETUP; from the first OPTIONS on, send
               a byte every 0.25 s of a reply whose head never ends)
  data_port    the "dataPort" the audio SETUP reply names (0: the audio service's
               port when it runs, else 7002)
  no_dataport  true: the audio reply carries no "dataPort"
  split_reply  true: every reply is written in small pieces with pauses between
  long_body    true: the audio reply body is padded past 4096 bytes
  reason       the reason phrase of every status line (default "OK")
  replies_ahead true: the audio SETUP reply goes out with the video one, in
               one write, and the audio SETUP itself gets no answer
Actions: "close" closes every open control connection.
"""

import plistlib
import socket
import struct
import threading
import time

from receiver_services.base import Service, hexdata

PORT = 51040
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)


def jsonable(value):
    if isinstance(value, bytes):
        return {"bytes": value.hex(), "text": value.decode("latin-1")}
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    return value


class RtspService(Service):
    NAME = "rtsp"
    DEFAULTS = {"mode": "normal", "data_port": 0, "no_dataport": False,
                "split_reply": False, "long_body": False, "reason": "OK", "replies_ahead": False}

    def start(self):
        self.stopping = threading.Event()
        self.connections = []
        self.dripping = []
        self.server = None
        self.watch = None
        if self.opt("mode") == "refuse":
            # The kernel answers the SYNs with a reset; a packet socket sees them come.
            # (Only where the receiver may open one: a test that reads those records
            # runs in the harness's namespaces.)
            try:
                self.watch = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
            except OSError:
                return
            self.watch.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
            self.watch.settimeout(0.2)
            self.thread = threading.Thread(target=self.watch_loop, daemon=True)
            self.thread.start()
            return
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("0.0.0.0", PORT))
        self.stall_sockets = []
        if self.opt("mode") == "stall":
            # Connections of our own that are never accepted fill the queue; the kernel
            # then drops further SYNs and the sender's connect hangs.
            self.server.listen(0)
            for _ in range(8):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", PORT))
                except (BlockingIOError, OSError):
                    pass
                self.stall_sockets.append(s)
                time.sleep(0.05)
            return
        self.server.listen(4)
        self.server.settimeout(0.2)
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        if self.watch:
            self.thread.join(2)
            self.thread = None
            self.watch.close()
            self.watch = None
        for s in getattr(self, "stall_sockets", []):
            s.close()
        self.stall_sockets = []
        if self.server:
            if getattr(self, "thread", None):
                self.thread.join(2)
                self.thread = None
            self.server.close()
        self.close_all()

    def call(self, action, args):
        if action == "close":
            return self.close_all()
        return super().call(action, args)

    def close_all(self):
        closed = 0
        for conn in list(self.connections):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            closed += 1
        self.connections = []
        return closed

    def accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, peer = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections.append(conn)
            self.record("connect", {"peer": peer[0]})
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def watch_loop(self):
        while not self.stopping.is_set():
            try:
                packet, ancdata, _, address = self.watch.recvmsg(256, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            except OSError:
                return
            if address[2] == PACKET_OUTGOING or len(packet) < 20 or packet[9] != socket.IPPROTO_TCP:
                continue
            tcp = packet[(packet[0] & 0x0F) * 4:]
            if len(tcp) < 14 or struct.unpack("!H", tcp[2:4])[0] != PORT or tcp[13] & 0x12 != 0x02:
                continue
            at = time.time()
            for level, kind, data in ancdata:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP and len(data) >= 16:
                    seconds, micros = struct.unpack("qq", data[:16])
                    at = seconds + micros / 1e6
            self.record("refused", {"peer": socket.inet_ntoa(packet[12:16]), "at": at})

    def serve(self, conn):
        buffer = b""
        conn.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buffer += chunk
            while True:
                request, buffer = self.take_request(buffer)
                if request is None:
                    break
                self.answer(conn, request)
        self.record("disconnect")

    @staticmethod
    def take_request(buffer):
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            return None, buffer
        head = buffer[:end].decode("latin-1")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or 0)
        total = end + 4 + length
        if len(buffer) < total:
            return None, buffer
        parts = lines[0].split(" ")
        request = {
            "verb": parts[0],
            "uri": parts[1] if len(parts) > 1 else "",
            "version": parts[2] if len(parts) > 2 else "",
            "cseq": int(headers["cseq"]) if headers.get("cseq", "").isdigit() else None,
            "head": buffer[:end + 4],
            "body": buffer[end + 4:total],
        }
        return request, buffer[total:]

    def answer(self, conn, request):
        body = request["body"]
        plist = None
        if body:
            try:
                plist = jsonable(plistlib.loads(body, fmt=plistlib.FMT_BINARY))
            except Exception as exc:
                plist = {"error": str(exc)}
        self.record("request", {
            "verb": request["verb"], "uri": request["uri"], "version": request["version"],
            "cseq": request["cseq"], "head": request["head"].decode("latin-1"),
            "body": hexdata(body), "plist": plist,
        })
        mode = self.opt("mode")
        if mode == "silent" or request["verb"] == "TEARDOWN":
            return
        if mode == "silent_options" and request["verb"] == "OPTIONS":
            return
        if mode == "drip_options" and request["verb"] == "OPTIONS":
            if conn not in self.dripping:
                self.dripping.append(conn)
                threading.Thread(target=self.drip, args=(conn, request["cseq"]), daemon=True).start()
            return
        reply = b""
        if request["verb"] == "SETUP":
            stream_type = None
            try:
                stream_type = plistlib.loads(body, fmt=plistlib.FMT_BINARY)["streams"][0]["type"]
            except Exception:
                pass
            if self.opt("replies_ahead"):
                if stream_type == 96:
                    return  # already answered with the video SETUP
                reply = self.reply(request["cseq"], self.setup_body(stream_type))
                cseq = request["cseq"] + 1 if request["cseq"] is not None else None
                reply += self.reply(cseq, self.setup_body(96))
            else:
                reply = self.reply(request["cseq"], self.setup_body(stream_type))
        else:
            reply = self.reply(request["cseq"], b"")
        try:
            if self.opt("split_reply"):
                for i in range(0, len(reply), 7):
                    conn.sendall(reply[i:i + 7])
                    time.sleep(0.03)
            else:
                conn.sendall(reply)
        except OSError:
            pass

    def drip(self, conn, cseq):
        head = ("RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq).encode("latin-1")
        sent = 0
        while not self.stopping.is_set():
            byte = head[sent:sent + 1] if sent < len(head) else b"X-Drip: ...\r\n"[(sent - len(head)) % 13:][:1]
            try:
                conn.sendall(byte)
            except OSError:
                return
            sent += 1
            time.sleep(0.25)

    def setup_body(self, stream_type):
        stream = {"type": stream_type or 0}
        if stream_type == 96:
            if not self.opt("no_dataport"):
                stream["dataPort"] = self.data_port()
            stream["controlPort"] = 7001
        root = {"streams": [stream]}
        if stream_type == 96 and self.opt("long_body"):
            root["padding"] = b"x" * 5000
        return plistlib.dumps(root, fmt=plistlib.FMT_BINARY)

    def reply(self, cseq, reply_body):
        return ("RTSP/1.0 200 %s\r\nCSeq: %s\r\nServer: AirTunes/220.68\r\nContent-Length: %d\r\n\r\n"
                % (self.opt("reason"), cseq, len(reply_body))).encode("latin-1") + reply_body

    def data_port(self):
        port = self.opt("data_port")
        if port:
            return port
        audio = self.core.services.get("audio")
        if audio is not None and "audio" in self.core.running:
            return audio.call("port", {})
        return 7002


SERVICES = [RtspService]
