# nginx as the yardstick beside one of our servers, sourced by the benchmarks'
# run.sh scripts. One worker process, sendfile on, no access log, every
# temporary folder inside the work folder, listening on loopback only.
#
#   nginx_start WORK DOCROOT [PORT]
#       writes WORK/nginx.conf serving DOCROOT on 127.0.0.1:PORT (default 8088),
#       starts nginx in the foreground of a background job and waits until it
#       answers; sets nginx_pid (the caller stops it by that PID).

nginx_pid=""

# nginx_conf WORK DOCROOT PORT: the configuration text, on standard output.
nginx_conf() {
    local work="$1" docroot="$2" port="$3"
    cat <<CONF
user root root;
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    types { text/plain txt; application/octet-stream bin; }
    server {
        listen 127.0.0.1:$port;
        root $docroot;
    }
}
CONF
}

nginx_start() {
    local work="$1" docroot="$2" port="${3:-8088}"
    mkdir -p "$work"
    nginx_conf "$work" "$docroot" "$port" >"$work/nginx.conf"
    nginx -c "$work/nginx.conf" -p "$work" 2>"$work/start.err" &
    nginx_pid=$!
    # Any HTTP answer (even a 404) means it listens.
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
        sleep 0.1
    done
    echo "nginx did not start:" >&2
    cat "$work/start.err" "$work/error.log" >&2 2>/dev/null || true
    return 1
}
