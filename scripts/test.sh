#!/usr/bin/env bash
# Builds and runs every test: the plain build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer, a bounded
# fuzzing run of the XML parser, and the Windows build (mingw-w64) with its suites
# and the real castavel.exe end to end under wine (tests/wine/wine-run). Fails when any of them fails, and says how
# long each leg took.
#
# Tests that use the service's fixed ports run in network namespaces of their own, so
# CTest runs them side by side (CTEST_JOBS, default twice the processors: most tests
# wait rather than compute), next to a running service or a second run of this script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
ctest_jobs=${CTEST_JOBS:-$((jobs * 2))}

timings=()
current_leg=""
current_start=0
note_leg() {
  local took=$((SECONDS - current_start))
  timings+=("$(printf '%-10s %3dm%02ds%s' "$current_leg" $((took / 60)) $((took % 60)) "$1")")
  current_leg=""
}
report_timings() {
  [ -n "$current_leg" ] && note_leg "  (failed)"
  [ ${#timings[@]} -eq 0 ] && return
  echo "=== time per leg ==="
  printf '  %s\n' "${timings[@]}"
}
trap report_timings EXIT

# leg <name> <command...>: runs one leg and notes how long it took (a failure ends the
# script through set -e; the trap still reports the leg).
leg() {
  current_leg=$1
  current_start=$SECONDS
  shift
  "$@"
  note_leg ""
}

# build_and_test <dir> <ctest args...> -- <cmake args...>
# With TEST_TARGETS set, only those targets (when they exist) are built.
build_and_test() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift || true
  echo "=== $dir ==="
  mkdir -p "$dir"
  (
    # A second run in this checkout waits here rather than building over this one.
    flock 9
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    local targets=()
    if [ -n "${TEST_TARGETS:-}" ]; then
      local known
      known=$(cmake --build "$dir" --target help)
      for t in $TEST_TARGETS; do
        grep -q "^$t:" <<<"$known" && targets+=(--target "$t")
      done
    fi
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
  ) 9>"$dir/.build.lock"
  ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs" "${ctest_args[@]}"
}

leg plain build_and_test build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  leg asan-ubsan build_and_test build-asan -- -DCMAKE_BUILD_TYPE=Debug -DCASTAVEL_SANITIZE=address,undefined
TEST_TARGETS="castavel_net_tests castavel_web_tests castavel_shell_tests" \
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  leg tsan build_and_test build-tsan -L 'castavel_(net|web|shell)_tests' -- \
  -DCMAKE_BUILD_TYPE=Debug -DCASTAVEL_SANITIZE=thread -DCASTAVEL_BUILD_PLAYER=OFF

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz ==="
  leg fuzz scripts/fuzz.sh
fi
# Each Windows suite is one wine-run (a private prefix, network namespace and zh_CN
# locale), so the leg costs a few wine starts rather than one per test.
leg windows build_and_test build-win -- -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCASTAVEL_BUILD_TESTS=ON
echo "all tests passed"
