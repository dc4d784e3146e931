#!/usr/bin/env bash
# A long stream at 1920x1080 (default 10 minutes): ./bench/soak/soak.sh [--minutes N] [build folder].
# Not part of ./scripts/bench, which keeps to short runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
minutes=10
build="$here/../../build"
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) minutes="$2"; shift 2 ;;
        *) build="$1"; shift ;;
    esac
done
build="$(cd "$build" && pwd)"
python3 "$here/../../tests/harness/harness.py" --x --screen 1920x1080 -- \
    "$build/bench/soak_bench" --minutes "$minutes" 2> >(grep -v '^param->' >&2)
