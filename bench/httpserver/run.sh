#!/usr/bin/env bash
# Request rate of the Qt HTTP server beside nginx (one worker process) serving
# the same small file on loopback with keep-alive; 100 connections fetching a
# 10 MiB file from both (time-outs, p50/p99 latency, throughput); the CPU time
# per request in every run, counted over the whole set of cores that the server
# and wrk share (what a server spares its client counts, and what it costs it
# too); and the rate of "/screencapture"
# at 1920x1080. All of it twice: with the listener's share per address opened
# to the 100 connections wrk makes from 127.0.0.1, then with the program's own
# default settings (16 connections an address, 4 handlers kept for receivers:
# the rest are answered 503, which the non-2xx column counts).
# Runs itself inside the test harness (private network namespace, Xvfb), so
# nothing leaves the machine, and pinned to a fixed set of cores (servers and
# wrk alike), since the machine may be shared.
#   run.sh [--cores LIST] [build-dir]     (LIST as taskset takes it; default 0-3)
# LOAD_ROUNDS and LOAD_DURATION shape the large-file case (default 3 rounds of 10s).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
cores="${TELVANO_BENCH_CORES:-0-3}"
if [ "${1:-}" = "--cores" ]; then
    cores="$2"
    shift 2
fi
build="$(cd "${1:-$top/build}" && pwd)"
source "$top/bench/support/nginx.sh"

if [ -z "${TELVANO_TEST_TMP:-}" ]; then
    export TELVANO_BENCH_CORES="$cores"
    exec taskset -c "$cores" python3 "$top/tests/harness/harness.py" --x --screen 1920x1080 -- "$here/run.sh" "$build"
fi

duration=5s
threads=4
connections=32
work="$TELVANO_TEST_TMP/bench-http"
mkdir -p "$work"
server_pid=""
nginx_pid=""
stop_server() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    server_pid=""
}
stop() {
    stop_server
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    nginx_pid=""
}
trap stop EXIT
trap 'exit 143' TERM INT HUP # so that the servers are stopped on a signal too

echo "pinned to cores $cores (taskset), $(nproc) of them usable here; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Busy CPU ticks (all but idle and I/O wait) of the cores the run is pinned to, so far:
# the server's, wrk's and whatever else the machine put there.
busy_ticks() {
    awk -v list="$cores" '
        BEGIN {
            n = split(list, parts, ",")
            for (i = 1; i <= n; i++) {
                if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) wanted["cpu" c] = 1 }
                else wanted["cpu" parts[i]] = 1
            }
        }
        $1 in wanted { sum += $2 + $3 + $4 + $7 + $8 + $9 }
        END { print sum + 0 }' /proc/stat
}
hz=$(getconf CLK_TCK)

# One wrk run; prints "requests timeouts non2xx p50_ms p99_ms max_ms MiB_per_s req_per_s
# cpu_us_per_request". wrk counts a request answered after more than its time-out as
# a time-out and leaves it out of the latency figures. The CPU is the core set's.
wrk_run() {
    local before after out
    before=$(busy_ticks)
    out="$(wrk --latency "$@")"
    after=$(busy_ticks)
    echo "$out" | awk -v cpu="$((after - before))" -v hz="$hz" '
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
        BEGIN { timeouts = 0; non2xx = 0; requests = 0; rate = 0; reqs = 0 }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        $1 == "Latency" && NF >= 4 { max = ms($4) }
        / requests in / { requests = $1 }
        /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i == "timeout") timeouts = $(i + 1) }
        /Non-2xx/ { non2xx = $NF }
        /^Requests\/sec:/ { reqs = $2 }
        /^Transfer\/sec:/ { rate = mbs($2) }
        END {
            per = requests > 0 ? cpu / hz * 1e6 / requests : 0
            printf "%d %d %d %.2f %.2f %.1f %.1f %.0f %.1f\n", requests, timeouts, non2xx, p50, p99, max, rate, reqs, per
        }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

# Starts our server with the listener settings given as ini text (empty: the defaults).
start_server() {
    printf '%s' "$1" >"$TMPDIR/bench-webserver.ini"
    : >"$work/server.out"
    # The server's own debug lines (one per file opened) would measure the terminal.
    QT_LOGGING_RULES="*.debug=false" "$build/bench/bench_httpserver" >"$work/server.out" 2>>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready ' "$work/server.out" 2>/dev/null && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    docroot="$(sed -n 's/^ready //p' "$work/server.out")"
    if [ -z "$docroot" ]; then
        echo "bench_httpserver did not start" >&2
        cat "$work/server.err" >&2
        exit 1
    fi
}

small() {
    echo "small file (1 KiB), keep-alive, wrk -t$threads -c$connections -d$duration on 127.0.0.1"
    printf '  %-22s %10s %9s %8s %12s\n' "" "requests/s" "non-2xx" "p99 ms" "CPU us/req"
    local qt ng
    read -r _ _ qt_bad _ qt_p99 _ _ qt_rps qt_cpu < <(wrk_run -t"$threads" -c"$connections" -d"$duration" \
        "http://127.0.0.1:56000/small.txt")
    read -r _ _ ng_bad _ ng_p99 _ _ ng_rps ng_cpu < <(wrk_run -t"$threads" -c"$connections" -d"$duration" \
        "http://127.0.0.1:8088/small.txt")
    printf '  %-22s %10.0f %9d %8.2f %12.1f\n' "Qt HTTP server" "$qt_rps" "$qt_bad" "$qt_p99" "$qt_cpu"
    printf '  %-22s %10.0f %9d %8.2f %12.1f\n' "nginx, 1 worker" "$ng_rps" "$ng_bad" "$ng_p99" "$ng_cpu"
    printf '  %-22s %10s %9s %8s %12s\n' "ratio Qt / nginx" "$(ratio "$qt_rps" "$ng_rps")" "" \
        "$(ratio "$qt_p99" "$ng_p99")" "$(ratio "$qt_cpu" "$ng_cpu")"
    echo "  (CPU: the cores' busy time, server and wrk together; aim: at least nginx's requests a second with one" \
        "worker, CPU per request at most 2 times nginx's)"
}

large() {
    local load_rounds="${LOAD_ROUNDS:-3}" load_duration="${LOAD_DURATION:-10s}" round
    echo "large file (10 MiB), 100 connections, wrk -t4 -c100 -d$load_duration --timeout 2s, $load_rounds rounds"
    printf '  %-22s %9s %7s %9s %9s %9s %10s %11s\n' "" time-outs non-2xx "p50 ms" "p99 ms" "max ms" "MiB/s" \
        "CPU us/req"
    for round in $(seq "$load_rounds"); do
        read -r _ qt_to qt_bad qt_p50 qt_p99 qt_max qt_rate _ qt_cpu < <(wrk_run -t4 -c100 -d"$load_duration" \
            --timeout 2s "http://127.0.0.1:56000/large.bin")
        read -r _ ng_to ng_bad ng_p50 ng_p99 ng_max ng_rate _ ng_cpu < <(wrk_run -t4 -c100 -d"$load_duration" \
            --timeout 2s "http://127.0.0.1:8088/large.bin")
        printf '  %-22s %9d %7d %9.1f %9.1f %9.1f %10.1f %11.0f\n' "round $round Qt server" \
            "$qt_to" "$qt_bad" "$qt_p50" "$qt_p99" "$qt_max" "$qt_rate" "$qt_cpu"
        printf '  %-22s %9d %7d %9.1f %9.1f %9.1f %10.1f %11.0f\n' "round $round nginx" \
            "$ng_to" "$ng_bad" "$ng_p50" "$ng_p99" "$ng_max" "$ng_rate" "$ng_cpu"
        printf '  %-22s %9s %7s %9s %9s %9s %10s %11s\n' "round $round Qt / nginx" "" "" \
            "$(ratio "$qt_p50" "$ng_p50")" "$(ratio "$qt_p99" "$ng_p99")" "$(ratio "$qt_max" "$ng_max")" \
            "$(ratio "$qt_rate" "$ng_rate")" "$(ratio "$qt_cpu" "$ng_cpu")"
    done
    echo "  (CPU: the cores' busy time, server and wrk together; aim: no time-outs and no non-2xx answers from" \
        "the Qt server, CPU per request at most 2 times nginx's)"
}

# 100 connections all come from 127.0.0.1: the per-address share and the
# handlers kept back for receivers would answer most of them 503. Pool size
# and time-outs keep their defaults.
opened='[listener]
maxConnectionsPerPeer=100
reservedThreads=0
'
start_server "$opened"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$docroot/small.txt"
head -c 10485760 /dev/urandom >"$docroot/large.bin"
nginx_start "$work/nginx" "$docroot"
for f in small.txt large.bin; do
    cmp -s <(curl -s "http://127.0.0.1:56000/$f") <(curl -s "http://127.0.0.1:8088/$f") \
        || { echo "the two servers do not serve the same $f" >&2; exit 1; }
done

echo "== with the share per address opened to 100 connections (maxConnectionsPerPeer=100, reservedThreads=0) =="
small
large
echo "/screencapture at 1920x1080 (grab, scale to 320x240, JPEG 80), wrk -t2 -c8 -d$duration"
read -r _ _ _ _ _ _ _ sc sc_cpu < <(wrk_run -t2 -c8 -d"$duration" "http://127.0.0.1:56000/screencapture")
printf '  Qt HTTP server      %10.1f answers/s, %.0f CPU us an answer   (aim: at least 30 answers/s)\n' "$sc" "$sc_cpu"
stop_server

echo "== with the program's default settings (no webserver.ini) =="
start_server ""
small
LOAD_ROUNDS=1 large
stop_server
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -s "$work/server.err" ]; then
    echo "server message lines: $(wc -l <"$work/server.err"), the most frequent:" >&2
    sed 's/(0x[0-9a-f]*)/(…)/' "$work/server.err" | sort | uniq -c | sort -rn | head -5 >&2
fi
