#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when missing.
# With --bench also what the benchmarks in bench/ drive or compare with (wrk, nginx,
# strace); they are not needed otherwise.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
          clang libclang-rt-14-dev libmpv-dev
          # the desktop front: GTK 3 and the tray's menu protocol; xdg-open for the status page
          libgtk-3-dev libdbusmenu-glib-dev xdg-utils fonts-wqy-microhei
          # the desktop's tests: a display, a session bus, an XEmbed tray, Xlib with XTest
          xvfb dbus-daemon trayer libx11-dev libxtst-dev
          # the remote-control page's browser test
          chromium chromium-driver python3-selenium
          # the Windows build (mingw-w64, posix threads) and its tests under wine
          # (GoogleTest built from its sources; wine-run's namespace needs ip and unshare)
          g++-mingw-w64-x86-64-posix googletest wine wine64 locales iproute2 util-linux
          # DirectShow under wine plays through GStreamer and sounds through ALSA
          gstreamer1.0-plugins-base gstreamer1.0-plugins-good libasound2
          # the Windows desktop's tests: driven from outside through X and screenshots
          python3 xdotool x11-utils imagemagick)
for argument in "$@"; do
  case "$argument" in
    --bench) packages+=(wrk nginx-light strace python3) ;;
    *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
