#!/usr/bin/env bash
# Grab, conversion and encode figures at two screen sizes, each on its own X server.
set -euo pipefail
build="${1:-$(dirname "$0")/../../build}"
here="$(cd "$(dirname "$0")" && pwd)"
for size in 1920x1080 1280x720; do
    # The encoder's parameter dump (one line per x264 field) is left out of the figures.
    python3 "$here/../../tests/harness/harness.py" --x --screen "$size" -- "$build/bench/capture_bench" \
        2> >(grep -v '^param->' >&2)
done
