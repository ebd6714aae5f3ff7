#!/bin/sh
# The GNOME Shell extension's end-to-end test: installs the packages, builds the agent and the extension
# bundles, then runs tests/e2e/gnome_shell_test.sh (a headless GNOME Shell with the extension, driven
# through the agent). It is kept out of the ctest run because it needs a whole desktop session.
# Ends with "PASS gnome-shell …", or with a SKIP banner and status 0 where GNOME Shell cannot start.
# Usage: tools/shell_test.sh [build-dir]   (default: build)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
./tools/setup.sh test shell
# Configured again in any case: the extension's target exists only once gnome-extensions is installed.
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target tarvik-agent tarvik-extension -j"$(nproc)"
BUILD="$(cd "$BUILD" && pwd)"
rc=0
AGENT="$BUILD/tarvik-agent" TARVIK_SOURCE_DIR="$(pwd)" TARVIK_BINARY_DIR="$BUILD" bash tests/e2e/gnome_shell_test.sh || rc=$?
[ "$rc" = 77 ] && exit 0
exit "$rc"
