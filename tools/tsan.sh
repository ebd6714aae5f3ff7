#!/bin/sh
# Builds the test binaries of the concurrent parts with ThreadSanitizer (g++) and runs their threaded tests:
# the HTTP server, listener and exchange, the metrics hub, contexts and channels, the Mihomo client, the
# sharing of one sample between concurrent scrapes, the desktop's bus connections and track watcher, the
# lyrics fetcher's gate, the cover resolver's one-at-a-time resolutions with the art route, and the icon
# cache with its render helpers.
# Only the test binaries that hold these tests are built. OpenSSL, libcurl and Boost.Asio run clean; GLib's
# own synchronisation is invisible to ThreadSanitizer, so reports inside GLib/GIO are suppressed in
# tools/tsan.supp (with the reason), and GLib's slice allocator is replaced by malloc so freed blocks are
# not reused behind the sanitizer's back.
# Usage: tools/tsan.sh [build-dir] [extra ctest arguments...]   (default: build-tsan)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-tsan}"
[ $# -gt 0 ] && shift
TESTS='^(Server|Session|LimitListener|ListenTCP|Exchange|Hub|HubLoop|Context|Channel|Mihomo|NewMihomo|Client|Routes|PrometheusExporter|DesktopTest|WatchTest|LyricsTest|CoverTest|ArtRoute|IconRender|IconCaches|RenderPoolTest)\.'

./tools/setup.sh test
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TSAN=ON -DTARVIK_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)" --target base_test http_test httpc_test core_test collect_test desktop_test desktop_dbus_test music_test
# halt_on_error: a report fails its test instead of scrolling past in a passing one.
opts="halt_on_error=1 second_deadlock_stack=1"
if [ -f tools/tsan.supp ]; then opts="$opts suppressions=$PWD/tools/tsan.supp"; fi
G_SLICE=always-malloc TSAN_OPTIONS="$opts" ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j2 -R "$TESTS" "$@"
