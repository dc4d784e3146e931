#!/usr/bin/env bash
# What a new user's first start costs. From a fresh clone of this checkout's last commit,
# with a compiler cache of its own that starts empty, on two cores:
#   1. the program's build as ./scripts/run makes it (wall and processor time, the steps);
#   2. ./scripts/run --simulated-receiver until the sender's window is on the (private)
#      screen, and the first window's time from the command's start (1 + 2);
#   3. the same build in a second clone from the now filled cache: how much of it the
#      cache gives (CI builds its trees this way).
# $1, the build folder of ./scripts/bench, is not used: the measurement builds its own.
# TELVANO_BENCH_CORES picks the two cores (default: the machine's last two). Run as root
# (the try's network namespaces); nothing leaves the machine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
last=$(($(nproc --all) - 1))
cores="${TELVANO_BENCH_CORES:-$((last - 1)),$last}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/telvano-build-bench.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export CCACHE_DIR="$scratch/ccache" CCACHE_PREFIX="$here/step_cpu.sh"
unset DISPLAY
say() { printf '==> %s\n' "$*"; }
now() { date +%s.%N; }

# build CLONE: the program's build as ./scripts/run makes it, timed.
build() {
    local clone="$1"
    export TELVANO_STEP_CPU_LOG="$scratch/$(basename "$clone")-steps.txt"
    : >"$TELVANO_STEP_CPU_LOG"
    /usr/bin/time -f "%e %U %S" -o "$scratch/time.txt" taskset -c "$cores" \
        bash -c 'source "$1/scripts/lib.sh"; configure_and_build "$1/build" -- TelvanoSender' _ "$clone" \
        >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
    read -r wall user sys <"$scratch/time.txt"
    printf 'build of the program: %.0f s wall, %.0f s processor (%.0f user, %.0f system) on cores %s\n' \
        "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$user" "$sys" "$cores"
}

say "the program's build in a fresh clone with an empty compiler cache"
git clone -q "$top" "$scratch/first"
build "$scratch/first"
build_wall="$wall"
python3 "$here/ninja_cost.py" "$scratch/first/build" "$scratch/first-steps.txt"

say "./scripts/run --simulated-receiver until the window shows"
start=$(now)
taskset -c "$cores" "$scratch/first/scripts/run" --simulated-receiver >"$scratch/run.log" 2>&1 &
run=$!
ns=""
shown=""
deadline=$(( $(date +%s) + 300 ))
while [ -z "$shown" ] && [ "$(date +%s)" -lt "$deadline" ] && kill -0 "$run" 2>/dev/null; do
    [ -n "$ns" ] || ns="$(sed -n 's/^harness: namespaces \(tvs[0-9a-f]*\) .*/\1/p' "$scratch/run.log")"
    if [ -n "$ns" ]; then
        # The harness's X server has display 0 in the sender's namespace.
        shown="$(ip netns exec "$ns" env DISPLAY=:0 xdotool search --onlyvisible --class TelvanoSender 2>/dev/null | head -1 || true)"
    fi
    [ -n "$shown" ] || sleep 0.2
done
window=$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')
if [ -n "$shown" ]; then
    printf 'from the start of ./scripts/run to the window: %.1f s; first window after a cold start: %.0f s\n' \
        "$window" "$(awk -v a="$build_wall" -v b="$window" 'BEGIN { print a + b }')"
else
    echo "the window did not show:"
    cat "$scratch/run.log"
fi
# The sender ends on SIGTERM as on its close button; the try and the harness end with it.
for pid in $(ip netns pids "$ns" 2>/dev/null); do
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = "TelvanoSender" ] && kill -TERM "$pid"
done
wait "$run" 2>/dev/null || true

say "the same build in a second clone from that cache"
git clone -q "$top" "$scratch/second"
ccache -z >/dev/null
build "$scratch/second"
ccache -s | grep -E 'Hits|Misses|Uncacheable|Errors' || true
