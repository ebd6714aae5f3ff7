#!/bin/sh
# Sets up a fresh Debian 12 machine with what building and running the agent needs (no test tools, no
# servers), builds tarvik-agent and starts it; arguments go to the agent.
# Usage: tools/run.sh [agent options...]
set -eu
cd "$(dirname "$0")/.."
./tools/setup.sh run
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target tarvik-agent
exec ./build-release/tarvik-agent "$@"
