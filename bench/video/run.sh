#!/usr/bin/env bash
# The whole video pipeline at 1920x1080 and "/Video/fps" 120 with the same moving
# content on both desktop kinds: on X11 beside ffmpeg's x11grab with libx264, and
# on the Wayland backend reading a PipeWire screen-cast node.
set -euo pipefail
build="${1:-$(dirname "$0")/../../build}"
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$build" && pwd)"
python3 "$here/../../tests/harness/harness.py" --x --screen 1920x1080 -- \
    "$build/bench/video_bench" measure 12 2> >(grep -v '^param->' >&2)
if [ -x "$build/bench/video_wayland_bench" ]; then
    python3 "$here/../../tests/harness/harness.py" --wayland --screen 1920x1080 -- \
        "$build/bench/video_wayland_bench" measure 12 2> >(grep -v '^param->' >&2)
else
    echo "video_wayland_bench not built (no libpipewire-0.3): no Wayland figures"
fi
