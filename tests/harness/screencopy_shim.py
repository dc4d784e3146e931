#!/usr/bin/env python3
"""A Wayland socket in front of the compositor's, for the wlr screen-cast portal
of the test desktop. Everything passes through unchanged except one thing:

    screencopy_shim.py LISTEN_PATH COMPOSITOR_PATH

Why the harness needs it: on a machine without a DRM render node (no /dev/dri,
as on the test machines) sway renders with pixman and offers screen-copy frames
in shared memory only. Each frame of zwlr_screencopy_manager_v1 (version 3) then
lists a wl_shm buffer and ends with buffer_done, without any linux_dmabuf
entry, and xdg-desktop-portal-wlr 0.7 refuses to start the cast with
"wlroots: unable to receive a valid format from wlr_screencopy" (at version 2
it refuses the same way). The portal without a render node has no GBM device,
so it never allocates a DMA-BUF and offers PipeWire shared-memory buffers only:
the DMA-BUF entry is only needed to get past that check. So before a frame's
buffer_done, when the compositor announced no linux_dmabuf for that frame, the
shim adds one with the format and size of the frame's wl_shm buffer. The
pictures themselves are the compositor's, copied through shared memory.

Standard library only. Each connection gets two threads, one per direction;
file descriptors (SCM_RIGHTS) travel with the bytes they came with, never later.
"""
import array
import os
import socket
import struct
import sys
import threading

MAX_FDS = 28  # what libwayland sends at most in one message
DISPLAY_ID = 1
GET_REGISTRY = 1  # wl_display request
DELETE_ID = 1  # wl_display event
BIND = 0  # wl_registry request
MANAGER = "zwlr_screencopy_manager_v1"
CAPTURE_OUTPUT, CAPTURE_OUTPUT_REGION = 0, 1  # manager requests; the new frame is the first argument
FRAME_BUFFER, FRAME_LINUX_DMABUF, FRAME_BUFFER_DONE = 0, 5, 6  # frame events


def messages(buffer):
    """Splits off the complete messages at the front of buffer: (list, rest)."""
    out = []
    at = 0
    while len(buffer) - at >= 8:
        size = struct.unpack_from("=I", buffer, at + 4)[0] >> 16
        if size < 8:
            raise ValueError("bad message size %d" % size)
        if len(buffer) - at < size:
            break
        out.append(bytes(buffer[at:at + size]))
        at += size
    return out, buffer[at:]


def drm_fourcc(shm_format):
    """wl_shm names its two oldest formats 0 and 1; every other value is the DRM code."""
    return {0: 0x34325241, 1: 0x34325258}.get(shm_format, shm_format)


class Connection:
    def __init__(self, client, compositor):
        self.client = client
        self.compositor = compositor
        self.lock = threading.Lock()
        self.registries = set()
        self.managers = set()
        self.frames = {}  # frame id -> (format, width, height) of its wl_shm buffer, or None

    def from_client(self, message):
        object_id, word = struct.unpack_from("=II", message, 0)
        opcode = word & 0xFFFF
        with self.lock:
            if object_id == DISPLAY_ID and opcode == GET_REGISTRY and len(message) >= 12:
                self.registries.add(struct.unpack_from("=I", message, 8)[0])
            elif object_id in self.registries and opcode == BIND and len(message) >= 16:
                # bind(name, interface, version, new id)
                length = struct.unpack_from("=I", message, 12)[0]
                interface = message[16:16 + max(length - 1, 0)].decode(errors="replace")
                if interface == MANAGER:
                    self.managers.add(struct.unpack_from("=I", message, len(message) - 4)[0])
            elif object_id in self.managers and opcode in (CAPTURE_OUTPUT, CAPTURE_OUTPUT_REGION):
                self.frames[struct.unpack_from("=I", message, 8)[0]] = None
        return message

    def from_compositor(self, message):
        object_id, word = struct.unpack_from("=II", message, 0)
        opcode = word & 0xFFFF
        with self.lock:
            if object_id == DISPLAY_ID and opcode == DELETE_ID and len(message) >= 12:
                gone = struct.unpack_from("=I", message, 8)[0]
                self.registries.discard(gone)
                self.managers.discard(gone)
                self.frames.pop(gone, None)
                return message
            if object_id not in self.frames:
                return message
            if opcode == FRAME_BUFFER and len(message) >= 24:
                shm_format, width, height = struct.unpack_from("=III", message, 8)
                self.frames[object_id] = (drm_fourcc(shm_format), width, height)
            elif opcode == FRAME_LINUX_DMABUF:
                self.frames[object_id] = "announced"  # the compositor's own: nothing to add
            elif opcode == FRAME_BUFFER_DONE and isinstance(self.frames[object_id], tuple):
                fourcc, width, height = self.frames[object_id]
                dmabuf = struct.pack("=IIIII", object_id, (20 << 16) | FRAME_LINUX_DMABUF, fourcc, width, height)
                return dmabuf + message
        return message

    def pump(self, source, sink, edit):
        buffer = b""
        fds = []
        try:
            while True:
                data, ancillary, _flags, _addr = source.recvmsg(65536, socket.CMSG_SPACE(253 * 4))
                for level, kind, payload in ancillary:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        got = array.array("i")
                        got.frombytes(payload[:len(payload) - len(payload) % got.itemsize])
                        fds.extend(got)
                if not data:
                    break
                complete, buffer = messages(buffer + data)
                out = b"".join(edit(m) for m in complete)
                # The descriptors go with the first bytes after they arrived: never after
                # the message that carries them.
                while fds and out:
                    batch, fds = fds[:MAX_FDS], fds[MAX_FDS:]
                    sent = sink.sendmsg([out], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", batch))])
                    out = out[sent:]
                    for fd in batch:
                        os.close(fd)
                if out:
                    sink.sendall(out)
        except (OSError, ValueError):
            pass
        finally:
            for fd in fds:
                os.close(fd)
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def run(self):
        threads = [
            threading.Thread(target=self.pump, args=(self.client, self.compositor, self.from_client), daemon=True),
            threading.Thread(target=self.pump, args=(self.compositor, self.client, self.from_compositor), daemon=True),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.client.close()
        self.compositor.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    listen_path, compositor_path = sys.argv[1], sys.argv[2]
    try:
        os.unlink(listen_path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(listen_path)
    server.listen(8)
    print("listening on %s for %s" % (listen_path, compositor_path), flush=True)
    while True:
        client, _ = server.accept()
        compositor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            compositor.connect(compositor_path)
        except OSError as exc:
            print("compositor unreachable: %s" % exc, flush=True)
            client.close()
            compositor.close()
            continue
        threading.Thread(target=Connection(client, compositor).run, daemon=True).start()


if __name__ == "__main__":
    main()
