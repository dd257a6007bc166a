#!/usr/bin/env bash
# Builds and runs the XML engine benchmark (optimised, no sanitizers) into build-config/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-config/bench
g++ -std=c++20 -O2 -I. bench/xml_bench.cpp config/UXml.cpp config/URoot.cpp config/UHash.cpp \
  platform/TextCodec.cpp platform/ProgramPath.cpp -o build-config/bench/xml_bench
build-config/bench/xml_bench
