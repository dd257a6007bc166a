#!/usr/bin/env bash
# Builds and runs every test: the plain build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer, and a
# bounded fuzzing run of the XML parser. Fails when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

# build_and_test <dir> <ctest args...> -- <cmake args...>
# With TEST_TARGETS set, only those targets (when they exist) are built.
build_and_test() {
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift || true
  echo "=== $dir ==="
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
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

build_and_test build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -- -DCMAKE_BUILD_TYPE=Debug -DCASTAVEL_SANITIZE=address,undefined
TEST_TARGETS="castavel_net_tests castavel_web_tests castavel_shell_tests" \
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -L 'castavel_(net|web|shell)_tests' -- \
  -DCMAKE_BUILD_TYPE=Debug -DCASTAVEL_SANITIZE=thread -DCASTAVEL_BUILD_PLAYER=OFF

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz ==="
  scripts/fuzz.sh
fi
echo "all tests passed"
