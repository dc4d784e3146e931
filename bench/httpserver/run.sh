#!/usr/bin/env bash
# Request rate of the Qt HTTP server beside nginx (one worker process) serving
# the same small file on loopback with keep-alive, and the rate of
# "/screencapture" at 1920x1080. Runs itself inside the test harness
# (private network namespace, Xvfb), so nothing leaves the machine.
#   run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"

if [ -z "${TELVANO_TEST_TMP:-}" ]; then
    exec python3 "$top/tests/harness/harness.py" --x --screen 1920x1080 -- "$here/run.sh" "$build"
fi

duration=5s
threads=4
connections=32
work="$TELVANO_TEST_TMP/bench-http"
mkdir -p "$work/nginx"
server_pid=""
nginx_pid=""
stop() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
}
trap stop EXIT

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

cat >"$work/nginx/nginx.conf" <<CONF
user root root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { text/plain txt; }
    server {
        listen 127.0.0.1:8088;
        root $docroot;
    }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.err" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:8088/small.txt" && break
    sleep 0.1
done

# Requests/sec of one wrk run; problems wrk reports go to stderr.
rate() {
    local out
    out="$(wrk -t"$1" -c"$2" -d"$duration" "$3")"
    echo "$out" | grep -E 'Non-2xx|Socket errors' >&2 || true
    echo "$out" | sed -n 's/^Requests\/sec: *//p'
}

cmp -s <(curl -s http://127.0.0.1:56000/small.txt) <(curl -s http://127.0.0.1:8088/small.txt) \
    || { echo "the two servers do not serve the same file" >&2; exit 1; }

echo "small file (1 KiB), keep-alive, wrk -t$threads -c$connections -d$duration on 127.0.0.1"
qt=$(rate "$threads" "$connections" "http://127.0.0.1:56000/small.txt")
ng=$(rate "$threads" "$connections" "http://127.0.0.1:8088/small.txt")
printf '  Qt HTTP server      %10.0f requests/s\n' "$qt"
printf '  nginx, 1 worker     %10.0f requests/s\n' "$ng"
awk -v a="$qt" -v b="$ng" 'BEGIN { printf "  ratio Qt / nginx    %10.2f   (aim: at least 0.25)\n", a / b }'

echo "/screencapture at 1920x1080 (grab, scale to 320x240, JPEG 80), wrk -t2 -c8 -d$duration"
sc=$(rate 2 8 "http://127.0.0.1:56000/screencapture")
printf '  Qt HTTP server      %10.1f answers/s   (aim: at least 30)\n' "$sc"
