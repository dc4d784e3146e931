"""Receiver discovery on UDP 48689: answers the sender's probe with a text reply.

Options (set with --set discovery.KEY=VALUE or ReceiverPeer::set):
  reply       the reply text (sent as UTF-8), or a list of texts, one datagram each
  reply_hex   the reply as raw bytes in hexadecimal, or a list of them; wins over reply
  silent      true: probes are still recorded, nothing is answered
  port        the port listened on, on every address (48689)
  reply_port  the sender's port that replies go to (48689)

Actions (ReceiverPeer::call("discovery", "send", {...})):
  send        sends datagrams at once, in this order: "texts" (list), "text", "hexes"
              (list), "hex", "size" (that many bytes of "fill", default "A"); to "to"
              (default: the source of the last probe, else TELVANO_SENDER_IP) and
              "port" (default reply_port). Returns the number of datagrams sent.
  flood       a hostile host: sends "rate" datagrams a second for "seconds" in the
              background, the text "text" with "{n}" replaced by a running count (so
              every reply can carry a new name), to "to"/"port" as for send. With
              "sources" (a list of addresses) the datagrams go out from those
              addresses in turn, spoofed (nothing has to come back): they need not be
              this namespace's own. "last_text", when given, goes out from the
              service's own address right after the burst and becomes its "reply". Returns at once; the
              datagrams are not recorded one by one, but "flood_done" {"sent",
              "end_ms"} is recorded when the burst ends ("end_ms": CLOCK_MONOTONIC
              in milliseconds when the last datagram left).

Records:
  probe       {"hex", "len", "from", "from_port", "to", "ifindex", "valid"}: "to" is the
              destination address of the datagram (a broadcast address for a probe),
              "valid" whether it is exactly the 50-byte probe
  reply       {"hex", "len", "to", "port"}, recorded just before the datagram leaves
  datagram    anything else that arrived on the port and no handler took

The receiver's screen fetch arrives on the same port. A service for it shares this
socket instead of binding its own: it calls register(handler) on this service;
handler(data, source, sock) returns True when it took the datagram.
"""

import os
import socket
import struct
import threading
import time

from receiver_services.base import Service, hexdata

PROBE = bytes(12) + struct.pack(">I", 13) + bytes(4) + b"FindTarnequil" + bytes(17)
PROBE_TEXT = b"FindTarnequil"
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


class Discovery(Service):
    NAME = "discovery"
    DEFAULTS = {
        "reply": "0:Telvano Receiver:1.0:display:android:feature=0:",
        "reply_hex": None,
        "silent": False,
        "port": 48689,
        "reply_port": 48689,
    }

    def __init__(self, core):
        super().__init__(core)
        self.sock = None
        self.thread = None
        self.stopping = threading.Event()
        self.handlers = []
        self.last_source = None

    # --- life -------------------------------------------------------------
    def start(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.bind(("0.0.0.0", int(self.opt("port"))))
        sock.settimeout(0.2)
        self.sock = sock
        self.stopping.clear()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        if self.thread:
            self.thread.join()
            self.thread = None
        if self.sock:
            self.sock.close()
            self.sock = None

    def register(self, handler):
        self.handlers.append(handler)

    # --- the port ---------------------------------------------------------
    def serve(self):
        while not self.stopping.is_set():
            try:
                data, ancdata, _flags, source = self.sock.recvmsg(65535, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            except OSError:
                if self.stopping.is_set():
                    break
                continue
            destination, ifindex = None, None
            for level, kind, cdata in ancdata:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(cdata) >= 12:
                    ifindex, _spec_dst, header_dst = struct.unpack("I4s4s", cdata[:12])
                    destination = socket.inet_ntoa(header_dst)
            if PROBE_TEXT in data:
                self.on_probe(data, source, destination, ifindex)
                continue
            if any(handler(data, source, self.sock) for handler in list(self.handlers)):
                continue
            record = hexdata(data)
            record.update({"from": source[0], "from_port": source[1], "to": destination})
            self.record("datagram", record)

    def on_probe(self, data, source, destination, ifindex):
        record = hexdata(data)
        record.update({"from": source[0], "from_port": source[1], "to": destination,
                       "ifindex": ifindex, "valid": data == PROBE})
        self.record("probe", record)
        self.last_source = source[0]
        if self.opt("silent"):
            return
        for payload in self.replies():
            self.send_to(payload, source[0], int(self.opt("reply_port")))

    def replies(self):
        raw = self.opt("reply_hex")
        if raw is not None:
            return [bytes.fromhex(item) for item in (raw if isinstance(raw, list) else [raw])]
        text = self.opt("reply")
        return [item.encode("utf-8") for item in (text if isinstance(text, list) else [text])]

    def send_to(self, payload, host, port):
        record = hexdata(payload)
        record.update({"to": host, "port": port})
        self.record("reply", record)
        self.sock.sendto(payload, (host, port))

    # --- actions ----------------------------------------------------------
    @staticmethod
    def spoofing_sockets(sources):
        socks = []
        for address in sources:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # A source address of any kind; needs the namespace's network admin right.
            sock.setsockopt(socket.SOL_IP, getattr(socket, "IP_TRANSPARENT", 19), 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((address, 0))
            socks.append(sock)
        return socks

    def flood(self, text, host, port, rate, seconds, sources=None, last_text=None):
        socks = self.spoofing_sockets(sources) if sources else [self.sock]
        sent = 0
        start = time.monotonic()
        total = int(rate * seconds)
        try:
            while sent < total and not self.stopping.is_set():
                # Paced in 10 ms steps: the count due by now goes out at once.
                due = min(total, int((time.monotonic() - start) * rate) + 1)
                while sent < due:
                    try:
                        socks[sent % len(socks)].sendto(text.replace("{n}", str(sent)).encode("utf-8"), (host, port))
                    except OSError:
                        pass  # a full send buffer drops the datagram, as a busy host would
                    sent += 1
                time.sleep(0.01)
            if last_text is not None:
                # From now on it is this receiver's answer to probes as well, so no
                # older answer can come after it.
                self.set("reply", last_text)
                self.sock.sendto(last_text.encode("utf-8"), (host, port))
            end_ms = time.monotonic() * 1000.0
        finally:
            if sources:
                for sock in socks:
                    sock.close()
        self.record("flood_done", {"sent": sent, "end_ms": end_ms})

    def call(self, action, args):
        if action == "flood":
            host = args.get("to") or self.last_source or os.environ.get("TELVANO_SENDER_IP", "127.0.0.1")
            port = int(args.get("port", self.opt("reply_port")))
            threading.Thread(target=self.flood, daemon=True,
                             args=(args["text"], host, port, float(args["rate"]), float(args["seconds"]),
                                   args.get("sources"), args.get("last_text"))).start()
            return True
        if action != "send":
            return super().call(action, args)
        payloads = [t.encode("utf-8") for t in args.get("texts", [])]
        if "text" in args:
            payloads.append(args["text"].encode("utf-8"))
        payloads += [bytes.fromhex(h) for h in args.get("hexes", [])]
        if "hex" in args:
            payloads.append(bytes.fromhex(args["hex"]))
        if "size" in args:
            fill = args.get("fill", "A").encode("utf-8") or b"A"
            payloads.append((fill * int(args["size"]))[:int(args["size"])])
        host = args.get("to") or self.last_source or os.environ.get("TELVANO_SENDER_IP", "127.0.0.1")
        port = int(args.get("port", self.opt("reply_port")))
        for payload in payloads:
            self.send_to(payload, host, port)
        return len(payloads)


SERVICES = [Discovery]
