#!/usr/bin/env bash
# Requests per second of the web host's status-like handler under wrk, every request on a
# new connection ("Connection: close"), next to nginx serving a 6-byte file with
# keepalive_timeout 0, at concurrency 1, 10 and 50. Prints both figures and their ratio.
#
# Usage: bench/http_bench.sh [seconds per run, default 5]
# Builds castavel_host_bench optimised and without sanitizers into build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  apt-get install -y wrk nginx >/dev/null || { apt-get update >/dev/null && apt-get install -y wrk nginx >/dev/null; }
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCASTAVEL_SANITIZE= \
  -DCASTAVEL_BUILD_TESTS=OFF -DCASTAVEL_BUILD_PLAYER=OFF >/dev/null
cmake --build build-bench -j2 --target castavel_host_bench >/dev/null

work=$(mktemp -d /tmp/castavel-http-bench-XXXXXX)
host_pid=
nginx_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 10 s) until something accepts connections on 127.0.0.1:$1.
wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The host picks its own port and says which.
build-bench/bench/castavel_host_bench 0 >"$work/host.out" &
host_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/host.out" && break
  sleep 0.1
done
host_port=$(sed -n 's/^listening on //p' "$work/host.out")
[ -n "$host_port" ] || { echo "the host did not start" >&2; exit 1; }

# nginx on a private configuration; its port is one the OS just handed out and released.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
printf 'closed' >"$work/www/status.do"
# nginx workers started by root run as an unprivileged user: let them read the file.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/status.do"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_for_port "$nginx_port"

# Requests per second of one wrk run; errors, if any, go to stderr.
rate() {  # <url> <connections>
  local threads=$(( $2 < 2 ? $2 : 2 ))
  local out
  out=$(wrk -t"$threads" -c"$2" -d"${seconds}s" -H 'Connection: close' "$1")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    grep -E 'Socket errors|Non-2xx' <<<"$out" | sed "s|^|  $1 c=$2: |" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

echo "wrk, ${seconds} s per run, new connection per request; host: GET /bin/player/status.do, nginx: 6-byte file"
printf '%-12s %14s %14s %10s\n' concurrency host_req/s nginx_req/s host/nginx
for c in 1 10 50; do
  host_rate=$(rate "http://127.0.0.1:$host_port/bin/player/status.do" "$c")
  nginx_rate=$(rate "http://127.0.0.1:$nginx_port/status.do" "$c")
  ratio=$(awk -v a="$host_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-12s %14s %14s %10s\n' "$c" "$host_rate" "$nginx_rate" "$ratio"
done
