#!/usr/bin/env bash
# System calls and context switches per request of the web host's status-like handler,
# every request on a new connection, under wrk at 10 connections: the context switches
# from /proc (every thread of the host, without tracing), the system calls from
# strace -c -f attached during a second run.
#
# Usage: bench/syscall_bench.sh [seconds per run, default 5]
# Needs wrk and strace (scripts/deps.sh --bench). HOST_BENCH=<binary> as in http_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

for tool in wrk strace; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: scripts/deps.sh --bench" >&2; exit 1; }
done

. bench/host_common.sh
start_host syscall-bench
port=$host_port
url="http://127.0.0.1:$port/bin/player/status.do"

switches() {  # voluntary and involuntary, summed over the host's threads
  cat /proc/"$host_pid"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
requests() { awk '/ requests in / { print $1 }'; }

wrk -t2 -c10 -d1s -H 'Connection: close' "$url" >/dev/null  # warm up the pool
before=$(switches)
done_plain=$(wrk -t2 -c10 -d"${seconds}s" -H 'Connection: close' "$url" | requests)
after=$(switches)

strace -c -f -q -p "$host_pid" -o "$work/strace.out" &
strace_pid=$!
sleep 1
done_traced=$(wrk -t2 -c10 -d"${seconds}s" -H 'Connection: close' "$url" | requests)
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true

echo "host: $host_bench; wrk -c10, ${seconds} s"
awk -v s=$((after - before)) -v n="$done_plain" 'BEGIN { printf "context switches per request: %.2f (%d requests)\n", s / n, n }'
awk -v n="$done_traced" '
  /^-+ / { seen++; next }
  seen == 1 && NF >= 5 { calls = $4; name = $NF; if (name != "total") { per[name] = calls / n; total += calls } }
  END {
    printf "system calls per request (strace, %d requests): %.2f\n", n, total / n
    for (k in per) if (per[k] >= 0.05) printf "  %-16s %.2f\n", k, per[k]
  }' "$work/strace.out"
