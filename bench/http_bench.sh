#!/usr/bin/env bash
# Requests per second and p99 latency of the web host's status-like handler under wrk,
# every request on a new connection ("Connection: close"), next to nginx (2 workers)
# serving a 6-byte file with keepalive_timeout 0, at concurrency 1, 10 and 50. The two
# servers run alternately in one run, each concurrency repeated; the table gives the
# medians of the repetitions and the ratios host/nginx.
#
# Usage: bench/http_bench.sh [seconds per run, default 5] [repetitions, default 3]
# Needs wrk and nginx (scripts/deps.sh --bench). Builds castavel_host_bench optimised
# and without sanitizers into build-bench/; HOST_BENCH=<binary> runs another build of it
# (say, an older commit's) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
repetitions=${2:-3}

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  echo "wrk and nginx are needed: scripts/deps.sh --bench" >&2
  exit 1
fi

. bench/host_common.sh
start_host http-bench

# Waits (at most 10 s) until something accepts connections on 127.0.0.1:$1.
wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# nginx on a private configuration; its port is one the OS just handed out and released.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
printf 'closed' >"$work/www/status.do"
# nginx workers started by root run as an unprivileged user: let them read the file.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/status.do"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 2;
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

# One wrk run: prints "<requests per second> <p99 in ms>"; errors, if any, go to stderr.
run() {  # <url> <connections>
  local threads=$(( $2 < 2 ? $2 : 2 ))
  local out
  out=$(wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -H 'Connection: close' "$1")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    grep -E 'Socket errors|Non-2xx' <<<"$out" | sed "s|^|  $1 c=$2: |" >&2
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {
      v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v);
      if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
      printf "%.3f", v }' <<<"$out")
  echo "$rps $p99"
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "wrk, ${seconds} s per run, ${repetitions} alternating repetitions, new connection per request"
echo "host: GET /bin/player/status.do ($host_bench), nginx: 6-byte file, 2 workers; medians"
printf '%-6s %12s %12s %8s %12s %12s\n' c host_req/s nginx_req/s ratio host_p99ms nginx_p99ms
for c in 1 10 50; do
  : >"$work/host.$c" ; : >"$work/nginx.$c"
  for _ in $(seq "$repetitions"); do
    run "http://127.0.0.1:$host_port/bin/player/status.do" "$c" >>"$work/host.$c"
    run "http://127.0.0.1:$nginx_port/status.do" "$c" >>"$work/nginx.$c"
  done
  host_rate=$(cut -d' ' -f1 "$work/host.$c" | median)
  nginx_rate=$(cut -d' ' -f1 "$work/nginx.$c" | median)
  host_p99=$(cut -d' ' -f2 "$work/host.$c" | median)
  nginx_p99=$(cut -d' ' -f2 "$work/nginx.$c" | median)
  ratio=$(awk -v a="$host_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-6s %12s %12s %8s %12s %12s\n' "$c" "$host_rate" "$nginx_rate" "$ratio" "$host_p99" "$nginx_p99"
done
