#!/usr/bin/env bash
# Builds the service and its companion player, then runs the service in the foreground.
# Ctrl-C (SIGINT) or SIGTERM stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target castavel $(cmake --build build --target help | grep -q '^Lumivex' && echo Lumivex)
exec build/bin/castavel
