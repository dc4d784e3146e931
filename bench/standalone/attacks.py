#!/usr/bin/env python3
"""The standalone server under two attacks, on loopback only, with the
server's default options; prints what a bystander still gets.

1. Slow huge bodies: 100 connections from 127.0.0.2 and 127.0.0.3 (50 each)
   POST to a CGI program, announcing a length and then sending 1 byte every
   5 s; each reconnects as soon as it is closed. Meanwhile a third client
   (127.0.0.4) asks for a small file 6 times, 10 s apart, waiting at most
   BYSTANDER_WAIT seconds (default 10) for each answer. Run twice: announcing
   10^11 bytes, and 5*10^8 (within the default bound on bodies).
   Then legal slow bodies: the same 100 connections announce 10^9 bytes and
   keep sending 20,000 bytes a second each (above the floor rate), while the
   third client asks 8 times, 2 s apart, waiting at most 20 s.
2. Challenge flood: 4 processes from 127.0.0.5 to 127.0.0.8 ask for a
   protected file without credentials as fast as they can, while a user on
   127.0.0.1 logs in with Digest 20 times, answering each challenge 0.5 s
   after it came.
   Then the same 4 processes log in as another account (each challenge
   answered at once) while the user answers a challenge 1, 5 and 10 s after
   it came, and asks once more on the same nonce; a refusal that says
   stale=true is answered again with its fresh nonce, as a browser does.

    attacks.py <bench_standalone binary> [slow|legal|challenges|logins ...]
Must run inside the test harness (a private network namespace).
"""

import hashlib
import multiprocessing
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

REALM = "telvanosender.local"
WAIT = float(os.environ.get("BYSTANDER_WAIT", "10"))


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, source, request, timeout):
    """The whole answer, or None when none came within the timeout."""
    try:
        s = connect(port, source)
    except OSError:
        return None
    s.settimeout(timeout)
    got = b""
    end = time.monotonic() + timeout
    try:
        s.sendall(request)
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    finally:
        s.close()
    return got or None


def slow_bodies(port, length, seconds=62):
    head = ("POST /sink.cgi HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length).encode()
    sources = ["127.0.0.2"] * 50 + ["127.0.0.3"] * 50
    conns = {}  # socket -> (source, next byte time)

    def open_one(source):
        try:
            s = connect(port, source)
            s.setblocking(False)
            s.send(head)
            conns[s] = (source, time.monotonic() + 5)
        except OSError:
            pass

    for src in sources:
        open_one(src)
    bystander = {"answered": 0, "asked": 0, "latencies": []}

    def third_client():
        for i in range(6):
            t0 = time.monotonic()
            got = exchange(port, "127.0.0.4", b"GET /small.txt HTTP/1.1\r\n\r\n", WAIT)
            bystander["asked"] += 1
            if got and got.startswith(b"HTTP/1.1 200 "):
                bystander["answered"] += 1
                bystander["latencies"].append(time.monotonic() - t0)
            time.sleep(max(0, 10 - (time.monotonic() - t0)))

    import threading
    t = threading.Thread(target=third_client)
    t.start()
    closed = 0
    end = time.monotonic() + seconds
    while t.is_alive() and time.monotonic() < end:
        ready, _, _ = select.select(list(conns), [], [], 0.2)
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                source = conns.pop(s)[0]
                s.close()
                closed += 1
                open_one(source)  # the attacker comes straight back
        now = time.monotonic()
        for s, (source, due) in list(conns.items()):
            if now >= due:
                try:
                    s.send(b"x")
                except OSError:
                    pass
                conns[s] = (source, now + 5)
    t.join()
    for s in conns:
        s.close()
    lat = bystander["latencies"]
    print("  announced %d bytes: third client answered %d of %d within %g s (took %s); slow connections closed by the server %d"
          % (length, bystander["answered"], bystander["asked"], WAIT, " ".join("%.2f" % x for x in lat) or "-", closed))


def legal_slow_bodies(port, length=10 ** 9, rate=20000, asks=8, wait=20.0):
    head = ("POST /sink.cgi HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length).encode()
    sources = ["127.0.0.2"] * 50 + ["127.0.0.3"] * 50
    conns = {}  # socket -> source
    piece = b"x" * (rate // 10)

    def open_one(source):
        try:
            s = connect(port, source)
            s.setblocking(False)
            s.send(head)
            conns[s] = source
        except OSError:
            pass

    for src in sources:
        open_one(src)
    time.sleep(1)
    bystander = {"latencies": [], "asked": 0}

    def third_client():
        for _ in range(asks):
            t0 = time.monotonic()
            got = exchange(port, "127.0.0.4", b"GET /small.txt HTTP/1.1\r\n\r\n", wait)
            bystander["asked"] += 1
            if got and got.startswith(b"HTTP/1.1 200 "):
                bystander["latencies"].append(time.monotonic() - t0)
            time.sleep(max(0, 2 - (time.monotonic() - t0)))

    import threading
    t = threading.Thread(target=third_client)
    t.start()
    closed = 0
    next_tick = time.monotonic()
    while t.is_alive():
        ready, _, _ = select.select(list(conns), [], [], 0.02)
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                source = conns.pop(s)
                s.close()
                closed += 1
                open_one(source)
        if time.monotonic() >= next_tick:
            next_tick += 0.1
            for s in list(conns):
                try:
                    s.send(piece)
                except OSError:
                    pass
    t.join()
    for s in conns:
        s.close()
    lat = bystander["latencies"]
    print("  10^9 bytes at %d B/s each: third client answered within 1 s %d of %d, within %g s %d (took %s); "
          "slow connections closed by the server %d"
          % (rate, sum(1 for x in lat if x <= 1), bystander["asked"], wait, len(lat),
             " ".join("%.2f" % x for x in lat) or "-", closed))


def flood_worker(port, source, seconds, counter):
    request = b"GET /private/doc.txt HTTP/1.1\r\n\r\n"
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        try:
            s = connect(port, source)
            s.sendall(request)
            while s.recv(65536):
                pass
            s.close()
            n += 1
        except OSError:
            pass
    with counter.get_lock():
        counter.value += n


def digest_login(port):
    uri = "/private/doc.txt"
    challenge = exchange(port, "127.0.0.1", ("GET %s HTTP/1.1\r\n\r\n" % uri).encode(), 5)
    m = re.search(rb'nonce="([^"]+)"', challenge or b"")
    if not m:
        return False
    nonce = m.group(1).decode()
    time.sleep(0.5)
    ha1 = md5("alice:%s:s3cret" % REALM)
    ha2 = md5("GET:" + uri)
    response = md5(":".join([ha1, nonce, "00000001", "c0ffee", "auth", ha2]))
    auth = ('Authorization: Digest username="alice", realm="%s", nonce="%s", uri="%s", qop=auth, nc=00000001, '
            'cnonce="c0ffee", response="%s"\r\n' % (REALM, nonce, uri, response))
    got = exchange(port, "127.0.0.1", ("GET %s HTTP/1.1\r\n%s\r\n" % (uri, auth)).encode(), 5)
    return bool(got and got.startswith(b"HTTP/1.1 200 ") and got.endswith(b"secret doc"))


def answer_line(user, password, nonce, uri, nc):
    ha1 = md5("%s:%s:%s" % (user, REALM, password))
    ha2 = md5("GET:" + uri)
    response = md5(":".join([ha1, nonce, nc, "c0ffee", "auth", ha2]))
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="c0ffee", response="%s"\r\n' % (user, REALM, nonce, uri, nc, response))


def login_worker(port, source, seconds, counter):
    uri = "/private/doc.txt"
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        challenge = exchange(port, source, ("GET %s HTTP/1.1\r\n\r\n" % uri).encode(), 5)
        m = re.search(rb'nonce="([^"]+)"', challenge or b"")
        if m:
            got = exchange(port, source, ("GET %s HTTP/1.1\r\n%s\r\n"
                                          % (uri, answer_line("bob", "b0b", m.group(1).decode(), uri, "00000001"))).encode(), 5)
            n += bool(got and got.startswith(b"HTTP/1.1 200 "))
    with counter.get_lock():
        counter.value += n


def person_login(port, delay):
    """alice answers a challenge delay s after it came, then asks once more on the
    same nonce: (first answer, second answer), each "ok", "ok after stale" or "refused"."""
    uri = "/private/doc.txt"
    challenge = exchange(port, "127.0.0.1", ("GET %s HTTP/1.1\r\n\r\n" % uri).encode(), 5)
    m = re.search(rb'nonce="([^"]+)"', challenge or b"")
    if not m:
        return ("refused", "refused")
    nonce = m.group(1).decode()
    time.sleep(delay)

    def attempt(nc):
        got = exchange(port, "127.0.0.1", ("GET %s HTTP/1.1\r\n%s\r\n"
                                           % (uri, answer_line("alice", "s3cret", nonce, uri, nc))).encode(), 5) or b""
        if got.startswith(b"HTTP/1.1 200 "):
            return "ok"
        fresh = re.search(rb'nonce="([^"]+)"', got)
        if b"stale=true" in got and fresh:
            again = exchange(port, "127.0.0.1", ("GET %s HTTP/1.1\r\n%s\r\n"
                                                 % (uri, answer_line("alice", "s3cret", fresh.group(1).decode(), uri,
                                                                     "00000001"))).encode(), 5) or b""
            if again.startswith(b"HTTP/1.1 200 "):
                return "ok after stale"
        return "refused"

    first = attempt("00000001")
    time.sleep(1)
    return (first, attempt("00000002"))


def start_workers(target, port, seconds, counter):
    """Four processes running target from addresses of their own; the first has a second's start."""
    workers = [multiprocessing.Process(target=target, args=(port, "127.0.0.%d" % (5 + i), seconds, counter))
               for i in range(4)]
    for w in workers:
        w.start()
    time.sleep(1)
    return workers


def answered_flood(port):
    counter = multiprocessing.Value("l", 0)
    seconds = 25
    workers = start_workers(login_worker, port, seconds, counter)
    results = []
    for delay in (1, 5, 10):
        results.append((delay, person_login(port, delay)))
    for w in workers:
        w.join()
    print("  another account's logins, %.0f a second: " % (counter.value / seconds)
          + "; ".join("answered after %d s: %s, next request %s" % (d, a, b) for d, (a, b) in results))


def challenge_flood(port):
    counter = multiprocessing.Value("l", 0)
    seconds = 20
    workers = start_workers(flood_worker, port, seconds, counter)
    ok = sum(1 for _ in range(20) if digest_login(port))
    for w in workers:
        w.join()
    print("  flood of %.0f challenges a second: Digest logins that got through %d of 20" % (counter.value / seconds, ok))


def main():
    if not os.environ.get("TELVANO_TEST_TMP"):
        sys.exit("run inside the test harness (tests/harness/harness.py)")
    binary = sys.argv[1]
    only = sys.argv[2:]  # names of the series to run, all when none
    root = tempfile.mkdtemp(dir=os.environ["TELVANO_TEST_TMP"])
    with open(os.path.join(root, "small.txt"), "w") as f:
        f.write("small")
    sink = os.path.join(root, "sink.cgi")
    with open(sink, "w") as f:
        f.write("#!/bin/sh\ncat >/dev/null\nprintf 'Content-Type: text/plain\\n\\nok'\n")
    os.chmod(sink, 0o755)
    os.mkdir(os.path.join(root, "private"))
    with open(os.path.join(root, "private", ".htpasswd"), "w") as f:
        f.write("alice:%s:%s\n" % (REALM, md5("alice:%s:s3cret" % REALM)))
        f.write("bob:%s:%s\n" % (REALM, md5("bob:%s:b0b" % REALM)))
    with open(os.path.join(root, "private", "doc.txt"), "w") as f:
        f.write("secret doc")
    server = subprocess.Popen([binary, root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = server.stdout.readline().decode()
        port = int(line.split()[1])
        series = [("slow", "slow huge bodies, 100 connections from 2 addresses, 1 byte every 5 s",
                   lambda: (slow_bodies(port, 10 ** 11), slow_bodies(port, 5 * 10 ** 8))),
                  ("legal", "legal slow bodies, 100 connections from 2 addresses", lambda: legal_slow_bodies(port)),
                  ("challenges", "challenge flood from 4 addresses", lambda: challenge_flood(port)),
                  ("logins", "logins of another account from 4 addresses", lambda: answered_flood(port))]
        for name, title, run in series:
            if not only or name in only:
                print(title)
                sys.stdout.flush()
                run()
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
