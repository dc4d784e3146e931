#!/usr/bin/env python3
"""Stands in for the sender in the hand-run try beside the simulated receiver
(tests/harness/try_with_receiver.sh runs it in the sender's place): asks for the
receiver's own screen and its board pages as the preview does, and the receiver's
name as the list and the connected page show it; fails unless the screen and at
least two pages come back as pictures (the pages JPEG files named .jpg, as a board
serves them) and both names are one."""

import json
import os
import socket
import struct
import sys
import time
import urllib.request

RECEIVER = os.environ["TELVANO_RECEIVER_IP"]
REQUEST = struct.pack(">I", 26) + bytes(8) + struct.pack(">I", 12) + bytes(4) + b"getScreenCap" + bytes(18)
PNG = b"\x89PNG\r\n\x1a\n"
JPEG = b"\xff\xd8\xff"
HEADER = struct.Struct(">i12xiii8xii")
DISCOVERY_PROBE = bytes(12) + struct.pack(">I", 13) + bytes(4) + b"FindTarnequil" + bytes(17)


def screen(sock):
    """One answer to one request: the fragments joined, or None."""
    sock.sendto(REQUEST, (RECEIVER, 48689))
    parts, total, last = {}, None, None
    try:
        while last is None or len(parts) <= last:
            data = sock.recv(65536)
            _, total, index, last, length, _ = HEADER.unpack_from(data)
            parts[index] = data[HEADER.size:HEADER.size + length]
    except socket.timeout:
        return None
    image = b"".join(parts[i] for i in range(last + 1))
    return image if len(image) == total else None


def listed_name(deadline):
    """The name the receiver answers discovery with (the list shows it)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("", 48689))  # where the receiver sends its answer
    sock.settimeout(0.5)
    with sock:
        while time.monotonic() < deadline:
            sock.sendto(DISCOVERY_PROBE, (RECEIVER, 48689))
            try:
                reply = sock.recv(4096).decode("utf-8", "replace")
            except socket.timeout:
                continue
            return reply.split(":")[1] if reply.count(":") >= 2 else reply
    return None


def property_name(deadline):
    """The name in the receiver's property text (the connected page shows it)."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((RECEIVER, 52040), timeout=2) as sock:
                sock.sendall(b"/GetServerProperty\r\n\r\n")
                text = sock.recv(4096).decode("utf-8", "replace")
        except OSError:
            time.sleep(0.2)
            continue
        for item in text.split("&"):
            if item.startswith("server_name="):
                return item[len("server_name="):]
        return None
    return None


def main():
    # The receiver starts beside this probe: it is asked again until it answers.
    deadline = time.monotonic() + 20
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(0.5)
    image = None
    while image is None and time.monotonic() < deadline:
        image = screen(sock)
    if not image or not image.startswith(PNG):
        print("no screen picture from the simulated receiver")
        return 1
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never through a proxy
    listing = None
    while listing is None and time.monotonic() < deadline:
        try:
            listing = json.loads(opener.open("http://%s:8000/getPages" % RECEIVER, timeout=2).read())
        except OSError:
            time.sleep(0.2)
    pages = [entry["board_page_url"] for entry in (listing or {}).get("board_pages", [])]
    if len(pages) < 2 or listing.get("board_page_count") != len(pages):
        print("board page list: %r" % listing)
        return 1
    for url in pages:
        answer = opener.open(url, timeout=2)
        if (not url.endswith(".jpg") or answer.headers.get("Content-Type") != "image/jpeg"
                or not answer.read().startswith(JPEG)):
            print("board page %s is no JPEG picture" % url)
            return 1
    # The receiver is up by now: a little time of their own for the names.
    names_by = time.monotonic() + 10
    listed, connected = listed_name(names_by), property_name(names_by)
    if not listed or listed != connected:
        print("the list shows %r, the connected page %r" % (listed, connected))
        return 1
    print("screen of %d bytes and %d board pages; the receiver is %r" % (len(image), len(pages), listed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
