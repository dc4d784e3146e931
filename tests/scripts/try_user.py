#!/usr/bin/env python3
"""Goes through the README's try as its user does, in the sender's place of
tests/harness/try_with_receiver.sh (which starts the simulated receiver first):

    try_user.py OUT SENDER [SLOWDOWN [PART]]

starts SENDER with QT_FATAL_WARNINGS=1, so that any Qt warning ends it, then: names
the sender in the first start's dialog, connects to the listed receiver, shares the
screen and stops, opens the receiver's screen, its board pages, refreshes them, ticks
two and saves them, goes back to the screen, closes the preview and closes the
window. Fails at the first step that does not come, or when the sender does not end
by its close button with exit code 0. The clicks are on the window's own coordinates
on a 1366 x 768 screen (the window is then 400 x 640, the preview 960 x 540).
SLOWDOWN scales every wait (a sanitized build is slower). PART "before-board" leaves
out the board pages (the preview is closed right after the receiver's screen)."""

import glob
import json
import os
import re
import socket
import stat
import subprocess
import sys
import time

OUT = sys.argv[1]
SENDER = sys.argv[2]
SLOWDOWN = int(sys.argv[3]) if len(sys.argv) > 3 else 1
BOARD = (sys.argv[4] if len(sys.argv) > 4 else "all") != "before-board"
NAME = "Simulated Receiver"
LOG = os.path.join(os.environ.get("XDG_STATE_HOME", os.path.expanduser("~/.local/state")),
                   "TelvanoSender", "TelvanoSender.txt")
TMP = os.environ["TELVANO_TEST_TMP"]
OUTPUT = os.path.join(TMP, "sender-output.txt")
OPENED = os.path.join(TMP, "opened.txt")

LOG_LINE = re.compile(r"^(TRACE|DEBUG|INFO|WARN|ERROR|FATAL) +\d{4}-|^param->")

program = None


class Failed(Exception):
    pass


def xdotool(*args):
    result = subprocess.run(["xdotool"] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=10 * SLOWDOWN)
    return result.stdout.decode(errors="replace").strip() if result.returncode == 0 else ""


def wait_for(what, test, seconds=20):
    """test()'s first true answer within the scaled time, else the step failed."""
    deadline = time.monotonic() + seconds * SLOWDOWN
    while time.monotonic() < deadline:
        if program.poll() is not None:
            raise Failed("the sender ended (exit code %s) while waiting for %s" % (program.returncode, what))
        found = test()
        if found:
            return found
        time.sleep(0.1)
    raise Failed("no %s within %d s" % (what, seconds * SLOWDOWN))


def windows(title):
    """Visible windows of that exact title, with their geometry: [(id, x, y, w, h)]."""
    found = []
    for wid in xdotool("search", "--onlyvisible", "--name", "^%s$" % title).split():
        shape = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", wid).split() if "=" in line)
        if shape:
            found.append((wid, int(shape["X"]), int(shape["Y"]), int(shape["WIDTH"]), int(shape["HEIGHT"])))
    return found


def window_of(title, size):
    return wait_for("window %r of %dx%d" % (title, size[0], size[1]),
                    lambda: next((w[0] for w in windows(title) if (w[3], w[4]) == size), None))


def click(wid, x, y):
    xdotool("mousemove", "--window", wid, x, y, "click", 1)


def logged(text):
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return text in f.read()
    except OSError:
        return False


def video_bytes():
    try:
        return os.path.getsize(os.path.join(OUT, "received.h264"))
    except OSError:
        return 0


def saved_pages():
    folders = glob.glob(os.path.join(os.environ["HOME"], "Documents", "Telvano", "TelvanoBoard_*"))
    return [(folder, sorted(os.listdir(folder))) for folder in folders]


def opened():
    try:
        with open(OPENED) as f:
            return f.read().split("\n")
    except OSError:
        return []


def steps():
    # The first start asks for the sender's name; the field has the keyboard.
    dialog = wait_for("name dialog", lambda: next((w[0] for w in windows("Tevane")), None))
    wait_for("focus in the name dialog", lambda: xdotool("getwindowfocus") == dialog)
    xdotool("type", "Tester")
    xdotool("key", "Return")

    window = window_of("TelvanoShare", (400, 640))
    wait_for("the receiver in the list", lambda: logged('deviceAvailibleList: "%s"' % NAME))
    click(window, 341, 125)  # its Connect button
    wait_for("the connected page with the receiver's name", lambda: logged('mProperty: "%s"' % NAME))

    click(window, 200, 418)  # Share Screen
    wait_for("video at the receiver", lambda: video_bytes() > 0)
    # The button takes no second click within a second of the start, which came before
    # the first video reached the receiver.
    time.sleep(1.5)
    click(window, 200, 418)  # Stop Sharing
    wait_for("the end of the stream", lambda: logged("stream ended"))

    click(window, 200, 468)  # Screen Mirror
    preview = window_of("TelvanoShare", (960, 540))
    wait_for("the receiver's screen", lambda: receiver_records("screen", "answer"))
    if BOARD:
        board_pages(preview)

    # The preview's close (the window manager's), which brings the window back.
    xdotool("windowactivate", "--sync", preview)
    xdotool("key", "alt+F4")
    window = window_of("TelvanoShare", (400, 640))
    click(window, 364, 22)  # the window's close button ends the program
    try:
        program.wait(20 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        raise Failed("the sender did not end after its close button")
    if program.returncode != 0:
        raise Failed("the sender ended with exit code %d" % program.returncode)


def board_pages(preview):
    click(preview, 940, 270)  # the arrow at the right edge slides out the toolbar
    time.sleep(1)
    click(preview, 922, 405)  # the board button
    wait_for("the board pages", lambda: logged("Load pages success"))
    click(preview, 407, 519)  # Refresh
    wait_for("the pages again", lambda: logged_count("Load pages success") >= 2)
    time.sleep(1)
    click(preview, 553, 519)  # Download: a box on every page
    time.sleep(0.5)
    click(preview, 240, 120)  # the first two pages are ticked
    click(preview, 720, 120)
    time.sleep(0.5)
    click(preview, 553, 519)  # Download again saves them and opens their folder
    pages = wait_for("two saved pages", lambda: [p for p in saved_pages() if len(p[1]) == 2])
    wait_for("the folder opened", lambda: pages[0][0] in opened())
    click(preview, 922, 405)  # back to the receiver's screen
    wait_for("the receiver's screen again", lambda: logged("Menu clicked  16"))


def receiver_records(service, kind):
    """How many records of that kind the simulated receiver's service has."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(os.path.join(TMP, "receiver.sock"))
        stream = sock.makefile("rwb")
        stream.write(json.dumps({"cmd": "records", "service": service}).encode() + b"\n")
        stream.flush()
        answer = json.loads(stream.readline())
    return len([r for r in answer.get("records", []) if r["kind"] == kind])


def logged_count(text):
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return f.read().count(text)
    except OSError:
        return 0


def main():
    global program
    # The desktop's opener is not run: what the sender asks it to open is noted.
    bin_dir = os.path.join(TMP, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % OPENED)
    os.chmod(opener, stat.S_IRWXU)
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env["QT_FATAL_WARNINGS"] = "1"
    with open(OUTPUT, "wb") as output:
        program = subprocess.Popen([SENDER], env=env, stdout=output, stderr=subprocess.STDOUT)
    code = 0
    try:
        steps()
        print("the try went through every step; the sender logged no Qt warning")
    except Failed as failure:
        print("try: %s" % failure)
        code = 1
        # What the screen showed then, for whoever looks into it.
        with open(os.path.join(OUT, "failed-step.xwd"), "wb") as shot:
            subprocess.run(["xwd", "-root", "-silent"], stdout=shot, stderr=subprocess.DEVNULL, timeout=20)
        print("the screen at that moment: %s (ffmpeg -i it shot.png)" % os.path.join(OUT, "failed-step.xwd"))
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        if code:
            with open(OUTPUT, "rb") as f:
                text = f.read().decode(errors="replace")
            # Qt's own lines (a warning that ended it among them), apart from the log's.
            own = [line for line in text.splitlines() if line.strip() and not LOG_LINE.match(line)]
            print("the sender's output beside its log lines:\n" + "\n".join(own[-20:]))
            print("the sender's last output:\n" + text[-2000:])
    return code


if __name__ == "__main__":
    sys.exit(main())
