# Sourced by the web host's benchmark scripts from the project root.
# start_host NAME [extra build targets...]: builds castavel_host_bench optimised and
# without sanitizers into build-bench/ (HOST_BENCH=<binary> runs another build of the
# host instead, say an older commit's), makes the scratch folder $work, removed at exit
# with the host and any $nginx_pid, starts the host on a port the OS picks and sets
# host_pid and host_port.

host_pid=
nginx_pid=
work=

stop_benchmark() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
}

start_host() {
  local name=$1; shift
  local targets=("$@")
  host_bench=${HOST_BENCH:-}
  [ -z "$host_bench" ] && targets+=(castavel_host_bench)
  if [ ${#targets[@]} -gt 0 ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCASTAVEL_SANITIZE= \
      -DCASTAVEL_BUILD_TESTS=OFF -DCASTAVEL_BUILD_PLAYER=OFF >/dev/null
    cmake --build build-bench -j2 --target "${targets[@]}" >/dev/null
  fi
  host_bench=${host_bench:-build-bench/bench/castavel_host_bench}

  work=$(mktemp -d "/tmp/castavel-$name-XXXXXX")
  trap stop_benchmark EXIT
  "$host_bench" 0 >"$work/host.out" &
  host_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on' "$work/host.out" && break
    sleep 0.1
  done
  host_port=$(sed -n 's/^listening on //p' "$work/host.out")
  [ -n "$host_port" ] || { echo "the host did not start" >&2; exit 1; }
}
