#!/bin/sh
# Builds the Debian package of the agent (Release, without tests or benchmarks) and prints its path:
# the binary, its systemd user unit and, when the tree builds it, the Shell extension's zip, for /usr.
# Usage: tools/deb.sh [build-dir]   (default: build-deb)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-deb}"

./tools/setup.sh deb
# Only what the package holds is built; CPack's install step then builds nothing more.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >&2
cmake --build "$BUILD" -j"$(nproc)" --target tarvik-dist >&2
rm -f "$BUILD"/tarvik-agent_*.deb
(cd "$BUILD" && cpack -G DEB) >&2
realpath "$BUILD"/tarvik-agent_*.deb
