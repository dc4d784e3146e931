#!/usr/bin/env bash
# Grab, conversion and encode figures at two screen sizes, each on its own X server.
set -euo pipefail
build="${1:-$(dirname "$0")/../../build}"
here="$(cd "$(dirname "$0")" && pwd)"
for size in 1920x1080 1280x720; do
    python3 "$here/../../tests/harness/harness.py" --x --screen "$size" -- "$build/bench/capture_bench"
done
