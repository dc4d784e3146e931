#!/usr/bin/env bash
# Request rate of the Qt HTTP server beside nginx (one worker process) serving
# the same small file on loopback with keep-alive; 100 connections fetching a
# 10 MiB file from both (time-outs, p50/p99 latency, throughput); and the rate
# of "/screencapture" at 1920x1080. Runs itself inside the test harness
# (private network namespace, Xvfb), so nothing leaves the machine.
#   run.sh [build-dir]
# LOAD_ROUNDS and LOAD_DURATION shape the large-file case (default 3 rounds of 10s).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
source "$top/bench/support/nginx.sh"

if [ -z "${TELVANO_TEST_TMP:-}" ]; then
    exec python3 "$top/tests/harness/harness.py" --x --screen 1920x1080 -- "$here/run.sh" "$build"
fi

duration=5s
threads=4
connections=32
work="$TELVANO_TEST_TMP/bench-http"
mkdir -p "$work"
server_pid=""
nginx_pid=""
stop() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
}
trap stop EXIT

# 100 connections all come from 127.0.0.1: the per-address share and the
# handlers kept back for receivers would answer most of them 503, which is
# not what this measures. Pool size and time-outs keep their defaults.
printf '[listener]\nmaxConnectionsPerPeer=100\nreservedThreads=0\n' >"$TMPDIR/bench-webserver.ini"

# The server's own debug lines (one per file opened) would measure the terminal.
QT_LOGGING_RULES="*.debug=false" "$build/bench/bench_httpserver" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^ready ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
docroot="$(sed -n 's/^ready //p' "$work/server.out")"
if [ -z "$docroot" ]; then
    echo "bench_httpserver did not start" >&2
    cat "$work/server.err" >&2
    exit 1
fi
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$docroot/small.txt"
head -c 10485760 /dev/urandom >"$docroot/large.bin"

nginx_start "$work/nginx" "$docroot"

# Requests/sec of one wrk run; problems wrk reports go to stderr.
rate() {
    local out
    out="$(wrk -t"$1" -c"$2" -d"$duration" "$3")"
    echo "$out" | grep -E 'Non-2xx|Socket errors' >&2 || true
    echo "$out" | sed -n 's/^Requests\/sec: *//p'
}

for f in small.txt large.bin; do
    cmp -s <(curl -s "http://127.0.0.1:56000/$f") <(curl -s "http://127.0.0.1:8088/$f") \
        || { echo "the two servers do not serve the same $f" >&2; exit 1; }
done

# One wrk run of 100 connections on the large file: prints
# "timeouts non2xx p50_ms p99_ms max_ms MiB_per_s". wrk counts a request
# answered after more than 2 s as a time-out and leaves it out of the latency
# figures.
load() {
    local out
    out="$(wrk -t4 -c100 -d"$load_duration" --timeout 2s --latency "$1")"
    echo "$out" | awk '
        function ms(v) {
            if (v ~ /us$/) return v / 1000
            if (v ~ /ms$/) return v + 0
            if (v ~ /m$/) return v * 60000
            return v * 1000
        }
        function mbs(v) {
            if (v ~ /GB$/) return v * 1024
            if (v ~ /MB$/) return v + 0
            if (v ~ /KB$/) return v / 1024
            return v / 1048576
        }
        BEGIN { timeouts = 0; non2xx = 0 }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Latency" && NF >= 4 { max = ms($4) }
        /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i == "timeout") timeouts = $(i + 1) }
        /Non-2xx/ { non2xx = $NF }
        /^Transfer\/sec:/ { rate = mbs($2) }
        END { printf "%d %d %.1f %.1f %.1f %.1f\n", timeouts, non2xx, p50, p99, max, rate }'
}

echo "small file (1 KiB), keep-alive, wrk -t$threads -c$connections -d$duration on 127.0.0.1"
qt=$(rate "$threads" "$connections" "http://127.0.0.1:56000/small.txt")
ng=$(rate "$threads" "$connections" "http://127.0.0.1:8088/small.txt")
printf '  Qt HTTP server      %10.0f requests/s\n' "$qt"
printf '  nginx, 1 worker     %10.0f requests/s\n' "$ng"
awk -v a="$qt" -v b="$ng" 'BEGIN { printf "  ratio Qt / nginx    %10.2f   (aim: at least 0.25)\n", a / b }'

load_rounds="${LOAD_ROUNDS:-3}"
load_duration="${LOAD_DURATION:-10s}"
echo "large file (10 MiB), 100 connections, wrk -t4 -c100 -d$load_duration --timeout 2s, $load_rounds rounds"
printf '  %-22s %9s %7s %9s %9s %9s %10s\n' "" time-outs non-2xx "p50 ms" "p99 ms" "max ms" "MiB/s"
for round in $(seq "$load_rounds"); do
    read -r qt_to qt_bad qt_p50 qt_p99 qt_max qt_rate < <(load "http://127.0.0.1:56000/large.bin")
    read -r ng_to ng_bad ng_p50 ng_p99 ng_max ng_rate < <(load "http://127.0.0.1:8088/large.bin")
    printf '  %-22s %9d %7d %9.1f %9.1f %9.1f %10.1f\n' "round $round Qt server" \
        "$qt_to" "$qt_bad" "$qt_p50" "$qt_p99" "$qt_max" "$qt_rate"
    printf '  %-22s %9d %7d %9.1f %9.1f %9.1f %10.1f\n' "round $round nginx" \
        "$ng_to" "$ng_bad" "$ng_p50" "$ng_p99" "$ng_max" "$ng_rate"
    awk -v a="$qt_p50" -v b="$ng_p50" -v c="$qt_p99" -v d="$ng_p99" -v g="$qt_max" -v h="$ng_max" \
        -v e="$qt_rate" -v f="$ng_rate" -v r="$round" 'BEGIN {
        printf "  %-22s %9s %7s %9.2f %9.2f %9.2f %10.2f\n", "round " r " Qt / nginx", "", "", a / b, c / d, g / h, e / f }'
done
echo "  (aim: no time-outs and no non-2xx answers from the Qt server)"

echo "/screencapture at 1920x1080 (grab, scale to 320x240, JPEG 80), wrk -t2 -c8 -d$duration"
sc=$(rate 2 8 "http://127.0.0.1:56000/screencapture")
printf '  Qt HTTP server      %10.1f answers/s   (aim: at least 30)\n' "$sc"
if [ -s "$work/server.err" ]; then
    echo "server message lines: $(wc -l <"$work/server.err"), the most frequent:" >&2
    sed 's/(0x[0-9a-f]*)/(…)/' "$work/server.err" | sort | uniq -c | sort -rn | head -5 >&2
fi
