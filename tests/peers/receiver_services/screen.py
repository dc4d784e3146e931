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
  flood  {"rate", "seconds"}: from a thread of its own, sends the current image
         unasked to the source of the last request, "rate" images a second for
         "seconds" seconds (a receiver that sends faster than the sender keeps
         up with); the fragments of one image are spread over its time slot.
         Returns at once.
  flood_stop  ends a flood early and waits for it to end.

Records:
  request   {"hex", "len", "from", "from_port", "valid"}: "valid" whether it is
            exactly the 50-byte request
  answer    {"fragments", "total", "to", "port"} after an answer left
  flood     {"images"} once a flood has ended
"""

import struct
import threading
import time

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
        self.flood_thread = None
        self.flood_stop = threading.Event()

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
        self.call("flood_stop", {})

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

    def datagrams(self, image):
        size = max(1, int(self.opt("fragment_size")))
        pieces = [image[i:i + size] for i in range(0, len(image), size)] or [b""]
        last = len(pieces) - 1
        return [fragment(piece, len(image), index, last, int(self.opt("type"))) for index, piece in enumerate(pieces)]

    def flood(self, rate, seconds, destination):
        sock = self.core.services["discovery"].sock
        slot = 1.0 / max(1.0, float(rate))
        sent = 0
        start = time.monotonic()
        text, parts = None, []
        while not self.flood_stop.is_set() and time.monotonic() - start < seconds:
            begun = time.monotonic()
            if self.opt("image_hex") is not text:  # cut up again only when the image changed
                text = self.opt("image_hex")
                image = bytes.fromhex(text or "")
                parts = self.datagrams(image) if image else []
            for part in parts:
                try:
                    sock.sendto(part, destination)
                except OSError:
                    pass
                time.sleep(slot / (len(parts) + 1))
            sent += 1
            left = slot - (time.monotonic() - begun)
            if left > 0:
                time.sleep(left)
        self.record("flood", {"images": sent})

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
        if action == "flood":
            if self.last_source is None:
                raise ValueError("no request seen yet")
            self.call("flood_stop", {})
            self.flood_stop.clear()
            self.flood_thread = threading.Thread(
                target=self.flood, args=(float(args.get("rate", 100)), float(args.get("seconds", 1)), self.last_source),
                daemon=True)
            self.flood_thread.start()
            return True
        if action == "flood_stop":
            self.flood_stop.set()
            if self.flood_thread:
                self.flood_thread.join()
                self.flood_thread = None
            return True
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
