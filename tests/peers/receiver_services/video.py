"""TCP 51030: the video stream. Every packet is a 128-byte header (payload
length, type 256 codec configuration or 257 frame, a 32.32 timestamp of the
sender's tick count) and its payload.

Options:
    port           listening port (51030)
    read           false: accept, then stop reading (the sender's writes back up)
    close_after    close the connection after this many whole packets (0: never)
    close_after_bytes  close after this many bytes, wherever that falls (0: never)
    dump           file that gets every payload appended (an H.264 Annex B stream)
    keep           payload bytes kept in each record, as hex (64; -1 all)
    rcvbuf         receive buffer size in bytes (0: the system's), so a stalled reader backs up soon
    read_pause_ms  with rcvbuf: a slow reader that takes 2048 bytes, then pauses this long (0: full speed)

Records: "connect" {peer}, "packet" {type, length, seconds, fraction, header, head,
received_boot}, "close" {reason, partial: bytes of an unfinished packet left},
"junk_sent" {bytes}.
Actions: "close" shuts the connections down; "send_junk" {bytes} sends that many
bytes to the sender on every connection, in the background (a receiver that talks
where it should not), and records "junk_sent" once they are all accepted.
"""

import socket
import struct
import threading
import time

from receiver_services.base import Service, hexdata


def boot_seconds():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


class VideoService(Service):
    NAME = "video"
    DEFAULTS = {"port": 51030, "read": True, "close_after": 0, "close_after_bytes": 0, "dump": "", "keep": 64,
                "rcvbuf": 0, "read_pause_ms": 0}

    def start(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if int(self.opt("rcvbuf") or 0):
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(self.opt("rcvbuf")))
        self.server.bind(("0.0.0.0", int(self.opt("port"))))
        self.server.listen(4)
        self.server.settimeout(0.2)
        self.running = True
        self.clients = []
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.server.close()
        for conn in list(self.clients):
            try:
                conn.close()
            except OSError:
                pass

    def call(self, action, args):
        if action == "send_junk":
            total = int(args.get("bytes", 0))
            for conn in list(self.clients):
                threading.Thread(target=self.send_junk, args=(conn, total), daemon=True).start()
            return len(self.clients)
        if action == "close":
            for conn in list(self.clients):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return True
        return super().call(action, args)

    def send_junk(self, conn, total):
        chunk = b"\xa5" * 65536
        sent = 0
        deadline = time.time() + 60
        while sent < total and time.time() < deadline:
            try:
                sent += conn.send(chunk[:min(len(chunk), total - sent)])
            except socket.timeout:
                continue  # the sender is not reading (yet)
            except OSError:
                break
        self.record("junk_sent", {"bytes": sent})

    def accept_loop(self):
        while self.running:
            try:
                conn, peer = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self.clients.append(conn)
            self.record("connect", {"peer": "%s:%d" % peer})
            threading.Thread(target=self.client, args=(conn,), daemon=True).start()

    def client(self, conn):
        reason = "eof"
        buffer = b""
        total = 0
        packets = 0
        conn.settimeout(0.2)
        try:
            while self.running:
                if not self.opt("read"):
                    time.sleep(0.05)
                    continue
                pause = int(self.opt("read_pause_ms") or 0)
                try:
                    chunk = conn.recv(2048 if pause else 65536)
                except socket.timeout:
                    continue
                if pause:
                    time.sleep(pause / 1000.0)
                if not chunk:
                    break
                limit = int(self.opt("close_after_bytes") or 0)
                if limit and total + len(chunk) >= limit:
                    buffer += chunk[:limit - total]
                    total = limit
                    self.parse(buffer)
                    reason = "closed by test after %d bytes" % limit
                    break
                total += len(chunk)
                buffer += chunk
                buffer, done = self.parse(buffer)
                packets += done
                after = int(self.opt("close_after") or 0)
                if after and packets >= after:
                    reason = "closed by test after %d packets" % packets
                    break
        except OSError as exc:
            reason = "error: %s" % exc
        finally:
            try:
                conn.close()
            except OSError:
                pass
            if conn in self.clients:
                self.clients.remove(conn)
            self.record("close", {"reason": reason, "partial": len(buffer)})

    def parse(self, buffer):
        """Records every whole packet in buffer; returns the rest and the count."""
        count = 0
        while len(buffer) >= 128:
            length, kind = struct.unpack_from("<IH", buffer, 0)
            if len(buffer) < 128 + length:
                break
            header = buffer[:128]
            payload = buffer[128:128 + length]
            buffer = buffer[128 + length:]
            fraction, seconds = struct.unpack_from("<II", header, 8)  # little-endian 32.32
            keep = int(self.opt("keep"))
            dump = self.opt("dump")
            if dump:
                with open(dump, "ab") as f:
                    f.write(payload)
            self.record("packet", {
                "type": kind,
                "length": length,
                "seconds": seconds,
                "fraction": fraction,
                "header": hexdata(header),
                "head": hexdata(payload if keep < 0 else payload[:keep]),
                "received_boot": boot_seconds(),
            })
            count += 1
        return buffer, count


SERVICES = [VideoService]
