#!/usr/bin/env bash
# Latency of ordinary status requests to the web host while 200 connections trickle
# their head and 200 trickle their body, one byte every 2 s (see slow_client_bench.cpp).
#
# Usage: bench/slow_bench.sh [seconds, default 20] [heads, default 200] [bodies, default 200]
# Builds optimised into build-bench/; HOST_BENCH=<binary> runs another build of the host.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
heads=${2:-200}
bodies=${3:-200}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCASTAVEL_SANITIZE= \
  -DCASTAVEL_BUILD_TESTS=OFF -DCASTAVEL_BUILD_PLAYER=OFF >/dev/null
cmake --build build-bench -j2 --target castavel_host_bench castavel_slow_client_bench >/dev/null
host_bench=${HOST_BENCH:-build-bench/bench/castavel_host_bench}

work=$(mktemp -d /tmp/castavel-slow-bench-XXXXXX)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$host_bench" 0 >"$work/host.out" &
host_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/host.out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on //p' "$work/host.out")
[ -n "$port" ] || { echo "the host did not start" >&2; exit 1; }

echo "host: $host_bench"
build-bench/bench/castavel_slow_client_bench "$port" "$seconds" "$heads" "$bodies" 2000
rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$host_pid"/status)
hwm=$(awk '/^VmHWM/ { print $2 }' /proc/"$host_pid"/status)
threads=$(ls /proc/"$host_pid"/task | wc -l)
echo "host afterwards: RSS ${rss} kB (peak ${hwm} kB), ${threads} threads"
