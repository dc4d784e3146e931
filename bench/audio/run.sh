#!/usr/bin/env bash
# Sound latency from the sink to the datagram, and the CPU share of the capture
# and encoder threads, on a private PulseAudio daemon in a loopback-only namespace.
#     bench/audio/run.sh BUILD_DIR [bursts]
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exec python3 "$top/tests/harness/harness.py" --pulse -- "$build/bench/bench_audio_latency" "${2:-100}"
