#!/usr/bin/env bash
# Builds the service and its companion player, then runs the service in the foreground:
# the desktop front (splash, tray icon) when a display can be opened, headless otherwise.
# The tray's exit entry, Ctrl-C (SIGINT), SIGTERM or SIGHUP stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(castavel)
if cmake --build build --target help | grep -q '^Lumivex:'; then targets+=(Lumivex); fi
cmake --build build --target "${targets[@]}"
exec build/bin/castavel
