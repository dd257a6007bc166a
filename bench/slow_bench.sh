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

. bench/host_common.sh
start_host slow-bench castavel_slow_client_bench
port=$host_port

echo "host: $host_bench"
build-bench/bench/castavel_slow_client_bench "$port" "$seconds" "$heads" "$bodies" 2000
rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$host_pid"/status)
hwm=$(awk '/^VmHWM/ { print $2 }' /proc/"$host_pid"/status)
threads=$(ls /proc/"$host_pid"/task | wc -l)
echo "host afterwards: RSS ${rss} kB (peak ${hwm} kB), ${threads} threads"
