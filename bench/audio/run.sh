#!/usr/bin/env bash
# Sound latency from the sink to the datagram, and the CPU share of the capture
# and encoder threads, on a private PulseAudio daemon in a loopback-only namespace,
# pinned to a fixed set of cores (the machine may be shared).
#     bench/audio/run.sh [--cores LIST] BUILD_DIR [bursts]     (LIST as taskset takes it; default 0-3)
set -euo pipefail
cores=0-3
if [ "${1:-}" = "--cores" ]; then
    cores="$2"
    shift 2
fi
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
echo "pinned to cores $cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
exec taskset -c "$cores" python3 "$top/tests/harness/harness.py" --pulse -- "$build/bench/bench_audio_latency" "${2:-100}"
