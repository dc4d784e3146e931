#!/usr/bin/env bash
# The whole video pipeline at "/Video/fps" 240 (above what either reaches) and
# at 120 (a rate a user streams at, where x264 sizes each picture for 1/120 s),
# against ffmpeg's x11grab with libx264 at the same encoder settings, the same
# point conversion and the same rate cap, on the same X server with the same
# content: whole-screen motion and a small moving box at 1920x1080, then
# whole-screen motion on a 3840x2160 screen that both encode at 1920x1080.
# Both contenders, the X server and the painter are pinned to the same cores,
# once for every --cores given (default: 4 cores, 0-3, then all of them), and
# measured at every --fps given (default: 240, then 120).
# Then the Wayland backend reading a PipeWire screen-cast node, same content.
# Usage: run.sh [--cores LIST]... [--fps N]... [BUILD_DIR] [SECONDS] [ROUNDS]
set -euo pipefail
core_sets=()
rates=()
while [ $# -gt 0 ]; do
    case "$1" in
        --cores) core_sets+=("$2"); shift 2 ;;
        --fps) rates+=("$2"); shift 2 ;;
        *) break ;;
    esac
done
[ ${#core_sets[@]} -gt 0 ] || core_sets=(0-3 "0-$(($(nproc) - 1))")
[ ${#rates[@]} -gt 0 ] || rates=(240 120)
build="${1:-$(dirname "$0")/../../build}"
seconds="${2:-8}"
rounds="${3:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$build" && pwd)"
harness="$here/../../tests/harness/harness.py"
# Each harness runs in the background so that a signal to this script reaches
# it (it stops its program and everything it started) instead of leaving it running.
child=""
trap '[ -z "$child" ] || kill "$child" 2>/dev/null; exit 143' TERM INT HUP
# The encoder's parameter dump is left out of what it says.
run() {
    "$@" 2> >(grep -v '^param->' >&2) &
    child=$!
    local rc=0
    wait "$child" || rc=$?
    child=""
    return "$rc"
}
for cores in "${core_sets[@]}"; do
    for fps in "${rates[@]}"; do
        for scenario in motion small; do
            run python3 "$harness" --x --screen 1920x1080 -- \
                "$build/bench/video_bench" measure "$scenario" "$seconds" "$rounds" --cores "$cores" --fps "$fps"
        done
        run python3 "$harness" --x --screen 3840x2160 -- \
            "$build/bench/video_bench" measure scaled "$seconds" "$rounds" --cores "$cores" --fps "$fps"
    done
done
if [ -x "$build/bench/video_wayland_bench" ]; then
    run python3 "$harness" --wayland --screen 1920x1080 -- \
        taskset -c "${core_sets[0]}" "$build/bench/video_wayland_bench" measure 12
else
    echo "video_wayland_bench not built (no libpipewire-0.3): no Wayland figures"
fi
