#!/usr/bin/env python3
"""Prints what the build in a tree cost, from its .ninja_log and, when given, the
processor times of its compiler calls (one "wall user sys output" line each).

    ninja_cost.py BUILD_DIR [STEP_CPU_FILE]

Each step's wall time comes from the log (a step with several outputs counts once)."""

import os
import sys
from collections import defaultdict


def kind(output):
    if output.endswith(".gch"):
        return "precompiled header"
    if "_autogen/" in output and output.endswith("mocs_compilation.cpp.o"):
        return "compile (moc code)"
    if "/unity/" in output and output.endswith(".o"):
        return "compile (batch of files)"
    if output.endswith(".o"):
        return "compile (one file)"
    if "_autogen" in output:
        return "moc and uic"
    if output.endswith((".a", "TelvanoSender")) or "/bin/" in output:
        return "link"
    return "other"


def main():
    build = sys.argv[1]
    steps = {}
    with open(os.path.join(build, ".ninja_log")) as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _mtime, output, cmdhash = line.rstrip("\n").split("\t")
            # A step with several outputs has one line per output, with the same times.
            steps.setdefault((start, end, cmdhash), output)
    per_kind = defaultdict(lambda: [0, 0.0])
    rows = []
    for (start, end, _), output in steps.items():
        seconds = (int(end) - int(start)) / 1000.0
        per_kind[kind(output)][0] += 1
        per_kind[kind(output)][1] += seconds
        rows.append((seconds, output))
    total = sum(s for s, _ in rows)
    print("build steps: %d, their wall times add up to %.0f s (%.1f min)" % (len(rows), total, total / 60))
    for name, (count, seconds) in sorted(per_kind.items(), key=lambda kv: -kv[1][1]):
        print("  %-26s %4d steps %7.1f s" % (name, count, seconds))
    print("longest steps (wall):")
    for seconds, output in sorted(rows, reverse=True)[:8]:
        print("  %6.1f s  %s" % (seconds, output))
    if len(sys.argv) > 2 and os.path.exists(sys.argv[2]):
        calls = []
        with open(sys.argv[2]) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 4:
                    calls.append((float(parts[1]) + float(parts[2]), parts[3]))
        cpu = sum(c for c, _ in calls)
        print("compiler calls: %d, processor time %.0f s (%.1f min)" % (len(calls), cpu, cpu / 60))
        print("costliest compiler calls (processor):")
        for seconds, output in sorted(calls, reverse=True)[:8]:
            print("  %6.1f s  %s" % (seconds, output))


if __name__ == "__main__":
    main()
