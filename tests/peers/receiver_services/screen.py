"""The receiver's screen on UDP 48689: answers "getScreenCap" with the current
screen image cut into fragments behind a 44-byte header. Shares the discovery
service's socket (the two arrive on one port), so discovery must run too.

Options:
  image_hex      the image bytes in hexadecimal ("" : no answer)
  fragment_size  payload bytes per fragment (1024)
  silent         true: requests are recorded, never answered
  drop           fragment indices left out of every answer (a lost fragment)
  order          "normal" or "reverse" (fragments sent back to front)
  total_delta    added to the total size announced in every fragment
  type           the header's type field (1)

Actions:
  send   {"fragments": [{"type", "total", "index", "last", "payload_hex",
         "length"}], "to", "port"}: sends hand-made fragments at once ("length"
         overrides the header's payload length; "to"/"port" default to the
         source of the last request). Returns the number sent.

Records:
  request   {"hex", "len", "from", "from_port", "valid"}: "valid" whether it is
            exactly the 50-byte request
  answer    {"fragments", "total", "to", "port"} after an answer left
"""

import struct
import threading

from receiver_services.base import Service, hexdata

COMMAND = b"getScreenCap"
REQUEST = struct.pack(">I", 26) + bytes(8) + struct.pack(">I", 12) + bytes(4) + COMMAND + bytes(18)


def fragment(payload, total, index, last, kind=1, length=None):
    """One answer datagram: the header's integers are big-endian 32-bit signed."""
    if length is None:
        length = len(payload)
    header = struct.pack(">i12xiii8xii", kind, total, index, last, length, 0)
    return header + payload


class ScreenService(Service):
    NAME = "screen"
    DEFAULTS = {
        "image_hex": "",
        "fragment_size": 1024,
        "silent": False,
        "drop": [],
        "order": "normal",
        "total_delta": 0,
        "type": 1,
    }

    def __init__(self, core):
        super().__init__(core)
        self.last_source = None
        self.active = threading.Event()
        self.registered = False

    def start(self):
        discovery = self.core.services.get("discovery")
        if discovery is None:
            raise RuntimeError("the screen service needs the discovery service (one port)")
        if not self.registered:
            discovery.register(self.on_datagram)
            self.registered = True
        self.active.set()

    def stop(self):
        self.active.clear()

    def on_datagram(self, data, source, sock):
        if not self.active.is_set() or COMMAND not in data:
            return False
        record = hexdata(data)
        record.update({"from": source[0], "from_port": source[1], "valid": data == REQUEST})
        self.record("request", record)
        self.last_source = source
        if self.opt("silent"):
            return True
        image = bytes.fromhex(self.opt("image_hex") or "")
        if image:
            self.answer(image, source, sock)
        return True

    def answer(self, image, source, sock):
        size = max(1, int(self.opt("fragment_size")))
        pieces = [image[i:i + size] for i in range(0, len(image), size)] or [b""]
        last = len(pieces) - 1
        total = len(image) + int(self.opt("total_delta") or 0)
        drop = set(self.opt("drop") or [])
        order = list(range(len(pieces)))
        if self.opt("order") == "reverse":
            order.reverse()
        sent = 0
        for index in order:
            if index in drop:
                continue
            sock.sendto(fragment(pieces[index], total, index, last, int(self.opt("type"))), source)
            sent += 1
        self.record("answer", {"fragments": sent, "total": total, "to": source[0], "port": source[1]})

    def call(self, action, args):
        if action != "send":
            return super().call(action, args)
        discovery = self.core.services["discovery"]
        source = self.last_source
        host = args.get("to") or (source[0] if source else None)
        port = int(args.get("port") or (source[1] if source else 0))
        if not host or not port:
            raise ValueError("no request seen yet and no destination given")
        sent = 0
        for item in args.get("fragments", []):
            payload = bytes.fromhex(item.get("payload_hex", ""))
            datagram = fragment(payload, int(item.get("total", len(payload))), int(item["index"]),
                                int(item["last"]), int(item.get("type", 1)), item.get("length"))
            discovery.sock.sendto(datagram, (host, port))
            sent += 1
        return sent


SERVICES = [ScreenService]
