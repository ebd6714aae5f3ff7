#!/bin/sh
# Sets up a fresh Debian 12 machine, builds tarvik-agent with warnings as errors, and runs every test.
# Usage: tools/test.sh [build-dir]   (default: build)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
./tools/setup.sh test
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON -DTARVIK_BENCH=ON
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j2
