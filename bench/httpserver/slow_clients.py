#!/usr/bin/env python3
"""What a local client gets from the Qt HTTP server while slow clients hold it.

For each series, COUNT slow sockets from ten loopback addresses (127.0.0.10 to
127.0.0.19) connect, send one byte and then nothing; with RECONNECT=1 each one
the server closes or refuses connects again at once, so the pressure stays (a
flood of connections as well). Meanwhile a local
client from 127.0.0.2 asks for a small file every 100 ms for DURATION seconds and
counts its answers: 200 within 1 s, later 200s, 503 answers, resets and silence.
Then, for each count of MANY, that many addresses (127.0.0.10 on) hold one slow
socket each and open it anew every 1.5 s, while the local client and a listed
receiver (the namespace's own address) each ask every 100 ms.
Runs inside the test harness (private network namespaces).
    slow_clients.py [build-dir]      (SERIES="500 1000", MANY="100 120" and DURATION=15 shape it)
"""
import errno
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PORT = 56000
SOURCES = ["127.0.0.%d" % (10 + i) for i in range(10)]


def connecting_socket(source):
    """A non-blocking socket from source, its connection to the server under way."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", PORT))
    except BlockingIOError:
        pass
    return s
LOCAL = "127.0.0.2"


class SlowSockets:
    """COUNT connections that send one byte and are opened again when they end."""

    def __init__(self, count, reconnect):
        self.selector = selectors.DefaultSelector()
        self.reconnect = reconnect
        self.count = count
        self.stopping = False
        self.reopened = 0
        self.refused = 0  # 503 answers the slow sockets read
        self.resets = 0   # connections of theirs that ended in a reset
        for i in range(count):
            self.open(SOURCES[i % len(SOURCES)])
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, source):
        s = connecting_socket(source)
        self.selector.register(s, selectors.EVENT_WRITE, [source, False])

    def run(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.2):
                s, (source, sent) = key.fileobj, key.data
                if not sent:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        try:
                            s.send(b"G")
                            self.selector.modify(s, selectors.EVENT_READ, [source, True])
                            continue
                        except OSError:
                            pass
                else:
                    try:
                        answer = s.recv(65536)
                        if answer:
                            if answer.startswith(b"HTTP/1.1 503"):
                                self.refused += 1
                            continue  # an answer: keep holding until the server closes
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        self.resets += 1
                    except OSError:
                        pass
                self.selector.unregister(s)
                s.close()
                if self.reconnect and not self.stopping:
                    self.reopened += 1
                    self.open(source)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


class ChurningSockets:
    """One slow socket from each of count addresses, closed and opened again every 1.5 s."""

    def __init__(self, count):
        self.sources = ["127.0.0.%d" % (10 + i) for i in range(count)]
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        held = {}
        while not self.stopping:
            now = time.monotonic()
            for i, source in enumerate(self.sources):
                s, due = held.get(source, (None, 0))
                if now < due:
                    continue
                if s:
                    s.close()
                s = connecting_socket(source)
                try:
                    s.send(b"G")
                except OSError:
                    pass
                # Spread over the period, as independent hosts would be.
                held[source] = (s, (due or now + 1.5 * i / len(self.sources)) + 1.5)
            time.sleep(0.01)
        for s, _ in held.values():
            s.close()

    def stop(self):
        self.stopping = True
        self.thread.join()


def many_series(count, duration, receiver):
    churn = ChurningSockets(count)
    time.sleep(3)
    results = {}

    def asker(name, source, host):
        asked = within = 0
        end = time.monotonic() + duration
        while time.monotonic() < end:
            outcome, took = ask(5, source, host)
            asked += 1
            within += outcome == "200" and took <= 1
            time.sleep(0.1)
        results[name] = (asked, within)

    askers = [threading.Thread(target=asker, args=("local client", LOCAL, "127.0.0.1"))]
    if receiver:
        askers.append(threading.Thread(target=asker, args=("receiver", receiver, receiver)))
    for t in askers:
        t.start()
    for t in askers:
        t.join()
    churn.stop()
    print("%4d addresses, one slow socket each, anew every 1.5 s: " % count
          + "; ".join("%s answered within 1 s %d of %d (%.1f %%)" % (name, w, a, 100.0 * w / max(a, 1))
                      for name, (a, w) in sorted(results.items())))
    sys.stdout.flush()


def ask(timeout, source=LOCAL, host="127.0.0.1"):
    """One request of the local client: (outcome, seconds)."""
    started = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(timeout)
    got = b""
    try:
        s.connect((host, PORT))
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
    except socket.timeout:
        return ("silence" if not got else "cut", time.monotonic() - started)
    except ConnectionResetError:
        return ("reset", time.monotonic() - started)
    except OSError as e:
        return ("error " + errno.errorcode.get(e.errno, str(e.errno)), time.monotonic() - started)
    finally:
        s.close()
    took = time.monotonic() - started
    if got.startswith(b"HTTP/1.1 200"):
        return ("200", took)
    if got.startswith(b"HTTP/1.1 503"):
        return ("503", took)
    return ("other", took)


def series(count, duration):
    slow = SlowSockets(count, os.environ.get("RECONNECT") == "1")
    time.sleep(3)  # all are held, and the oldest have waited past any stall limit
    outcomes = {}
    longest_wait = 0.0
    waited_since = None
    end = time.monotonic() + duration
    asked = 0
    while time.monotonic() < end:
        outcome, took = ask(5)
        asked += 1
        if outcome == "200" and took > 1:
            outcome = "200 after 1 s"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        now = time.monotonic()
        if outcome == "200":
            waited_since = None
        elif waited_since is None:
            waited_since = now - took
        else:
            longest_wait = max(longest_wait, now - waited_since)
        time.sleep(0.1)
    held = len(slow.selector.get_map())
    slow.stop()
    figures = " ".join("%s=%d" % item for item in sorted(outcomes.items()))
    print("%4d slow sockets: %3d asked, answered within 1 s: %3d; %s; longest time without an answer %.1f s; "
          "slow sockets still open %d, opened again %d, refused with 503 %d, reset %d"
          % (count, asked, outcomes.get("200", 0), figures, longest_wait, held, slow.reopened, slow.refused,
             slow.resets))
    sys.stdout.flush()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
    if not os.environ.get("TELVANO_TEST_TMP"):
        os.execvp("python3", ["python3", os.path.join(TOP, "tests/harness/harness.py"), "--netns", "--",
                              sys.executable, os.path.abspath(__file__), build])
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    receiver = os.environ.get("TELVANO_SENDER_IP", "")
    server = subprocess.Popen([os.path.join(build, "bench/bench_httpserver")] + (["--receiver", receiver] if receiver else []),
                              stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline().split(" ", 1)
        if line[0] != "ready":
            sys.exit("the server did not start")
        with open(os.path.join(line[1].strip(), "small.txt"), "w") as f:
            f.write("hello world")
        for count in [int(n) for n in os.environ.get("SERIES", "500 1000").split()]:
            series(count, float(os.environ.get("DURATION", "15")))
        for count in [int(n) for n in os.environ.get("MANY", "100 120").split()]:
            many_series(count, float(os.environ.get("DURATION", "15")), receiver)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
