#!/usr/bin/env bash
# Runs the logger benchmark inside the test harness; $1 is the build folder.
set -euo pipefail
build="${1:?usage: run.sh BUILD_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/../../tests/harness/harness.py" -- "$build/bench/bench_logger"
