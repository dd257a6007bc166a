#!/usr/bin/env bash
# Builds the XML parser's libFuzzer target (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs it for a bounded time.
# Fails on any crash, sanitizer report, slow input or hang.
# FUZZ_SECONDS sets the running time (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-fuzz
seconds=${FUZZ_SECONDS:-30}
binary=$out/xml_parse_fuzz
sources=(tests/fuzz/XmlParse_fuzz.cpp config/UXml.cpp config/URoot.cpp config/UHash.cpp
         platform/posix/TextCodec.cpp platform/Utf8.cpp platform/posix/ProgramPath.cpp platform/posix/Files.cpp
         platform/posix/Time.cpp)
headers=(config/UXml.h config/URoot.h config/UHash.h platform/TextCodec.h platform/ProgramPath.h
         platform/Files.h platform/Time.h platform/Utf8.h)

mkdir -p "$out/corpus"
# A second run at the same time waits for this build instead of writing over it.
exec 9>"$out/.build.lock"
flock 9
if [ ! -x "$binary" ] || [ -n "$(find "${sources[@]}" "${headers[@]}" "$0" -newer "$binary")" ]; then
  echo "building $binary"
  clang++ -std=c++20 -O1 -g -Wall -Wextra -I. \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    "${sources[@]}" -o "$binary.tmp"
  mv "$binary.tmp" "$binary"
fi
exec 9>&-

# New inputs go to build-fuzz/corpus; the committed seeds are only read.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
timeout -k 10 $((seconds + 120)) "$binary" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict=tests/fuzz/xml.dict -artifact_prefix="$out/" -print_final_stats=1 \
  "$out/corpus" tests/fuzz/corpus
