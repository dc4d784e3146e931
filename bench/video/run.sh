#!/usr/bin/env bash
# The whole video pipeline at 1920x1080 and "/Video/fps" 120 against ffmpeg's
# x11grab with libx264, on the same X server with the same moving content.
set -euo pipefail
build="${1:-$(dirname "$0")/../../build}"
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$build" && pwd)"
python3 "$here/../../tests/harness/harness.py" --x --screen 1920x1080 -- \
    "$build/bench/video_bench" measure 12 2> >(grep -v '^param->' >&2)
