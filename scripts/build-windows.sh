#!/usr/bin/env bash
# Builds castavel.exe for 64-bit Windows (mingw-w64, linked statically: no DLL to
# ship) into build-win/bin, with bin/Lumivex.exe beside it when the Windows player is
# part of the tree. Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
targets=(--target castavel)
cmake --build build-win --target help | grep -q '^Lumivex:' && targets+=(--target Lumivex)
cmake --build build-win -j "$(nproc)" "${targets[@]}"
echo "built: $(ls build-win/bin/castavel.exe build-win/bin/bin/Lumivex.exe 2>/dev/null | tr '\n' ' ')"
