#!/usr/bin/env python3
"""The README's try as it starts on a machine without a display, with a probe in
the sender's place (try_probe.py): the try must pass, and must say at once that
its window is on a private X server nobody sees, and how to see it."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def main():
    out = sys.argv[1]
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    run = subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "harness", "harness.py"), "--netns",
                          "--host-display", "--", os.path.join(SOURCE, "tests", "harness", "try_with_receiver.sh"),
                          out, sys.executable, os.path.join(HERE, "try_probe.py")],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = run.stdout.decode(errors="replace")
    sys.stdout.write(text)
    if run.returncode != 0:
        print("the try failed (exit code %d)" % run.returncode)
        return 1
    lines = text.splitlines()
    note = [i for i, line in enumerate(lines) if line.startswith("NO DISPLAY:")]
    started = [i for i, line in enumerate(lines) if line.startswith("simulated receiver at ")]
    if not note or not started or note[0] > started[0]:
        print("no note on the missing display before the try's first step")
        return 1
    told = "\n".join(lines[note[0]:note[0] + 6])
    for needed in ("private X server", "no window manager and no tray", "desktop session",
                   "DISPLAY=:0 ./scripts/run --simulated-receiver"):
        if needed not in told:
            print("the note does not say %r" % needed)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
