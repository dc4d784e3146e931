#!/usr/bin/env bash
# The standalone web server beside nginx (one worker process, sendfile on) on
# loopback: small-file requests per second with wrk, and the throughput of one
# 100 MB download with curl. The standalone server answers one request per
# connection, so nginx is measured both with keep-alive and with
# "Connection: close". Then the attacks of attacks.py (slow huge bodies, a
# challenge flood). Runs itself inside the test harness (private network
# namespace), so nothing leaves the machine.
#   run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
source "$top/bench/support/nginx.sh"

if [ -z "${TELVANO_TEST_TMP:-}" ]; then
    exec python3 "$top/tests/harness/harness.py" -- "$here/run.sh" "$build"
fi

duration=5s
threads=4
connections=16
work="$TELVANO_TEST_TMP/bench-standalone"
docroot="$work/www"
mkdir -p "$docroot"
server_pid=""
nginx_pid=""
stop() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
}
trap stop EXIT

head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$docroot/small.txt"
head -c 100000000 /dev/urandom >"$docroot/large.bin"

"$build/bench/bench_standalone" "$docroot" 8989 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^ready ' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
port="$(sed -n 's/^ready //p' "$work/server.out")"
if [ -z "$port" ]; then
    echo "bench_standalone did not start" >&2
    cat "$work/server.err" >&2
    exit 1
fi

nginx_start "$work/nginx" "$docroot"

cmp -s <(curl -s "http://127.0.0.1:$port/small.txt") <(curl -s http://127.0.0.1:8088/small.txt) \
    || { echo "the two servers do not serve the same file" >&2; exit 1; }

# Requests/sec of one wrk run; problems wrk reports go to stderr.
rate() {
    local out
    out="$(wrk -t"$threads" -c"$connections" -d"$duration" "$@")"
    echo "$out" | grep -E 'Non-2xx|Socket errors' >&2 || true
    echo "$out" | sed -n 's/^Requests\/sec: *//p'
}
# Best of three 100 MB downloads, in MB/s.
speed() {
    local best=0 s
    for _ in 1 2 3; do
        s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
        best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (b > a) ? b : a }')
    done
    awk -v b="$best" 'BEGIN { printf "%.1f", b / 1000000 }'
}

echo "small file (1 KiB), wrk -t$threads -c$connections -d$duration on 127.0.0.1"
ws=$(rate "http://127.0.0.1:$port/small.txt")
ngc=$(rate -H "Connection: close" "http://127.0.0.1:8088/small.txt")
ngk=$(rate "http://127.0.0.1:8088/small.txt")
printf '  standalone server (one request per connection)  %10.0f requests/s\n' "$ws"
printf '  nginx, 1 worker, Connection: close               %10.0f requests/s\n' "$ngc"
printf '  nginx, 1 worker, keep-alive                      %10.0f requests/s\n' "$ngk"
awk -v a="$ws" -v b="$ngc" -v c="$ngk" 'BEGIN {
    printf "  ratio standalone / nginx (close)                 %10.2f\n", a / b
    printf "  ratio standalone / nginx (keep-alive)            %10.2f\n", a / c }'

echo "large file (100 MB), one curl download, best of 3"
wl=$(speed "http://127.0.0.1:$port/large.bin")
nl=$(speed "http://127.0.0.1:8088/large.bin")
printf '  standalone server   %10.1f MB/s\n' "$wl"
printf '  nginx, 1 worker     %10.1f MB/s\n' "$nl"
awk -v a="$wl" -v b="$nl" 'BEGIN { printf "  ratio standalone / nginx %5.2f   (aim: at least 0.8)\n", a / b }'
if [ -s "$work/server.err" ]; then
    echo "server error lines: $(wc -l <"$work/server.err"), the first:" >&2
    sort "$work/server.err" | sed 's/^\[[0-9]*\] //' | uniq -c | sort -rn | head -5 >&2
fi

echo "attacks: slow huge bodies beside a third client, a challenge flood beside Digest logins"
python3 "$here/attacks.py" "$build/bench/bench_standalone"
