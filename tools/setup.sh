#!/bin/sh
# Installs the Debian 12 packages that one purpose needs, and nothing more: starting the agent must not
# bring in the test tools or the servers the benchmarks measure against. Idempotent: when everything is
# present it only checks and returns quickly.
# Usage: tools/setup.sh [-n] [mode...]   (default mode: test)
#   run       build and run the agent (the README's run command, tools/run.sh)
#   test      run, plus test frameworks and every tool and peer the tests drive (tools/test.sh, .ci/run)
#   clang     run, plus clang-16 and its sanitizer runtimes (the clang build and the fuzzers)
#   deb       run, plus building the .deb (tools/deb.sh)
#   deb-test  deb, plus trying the .deb in a clean Debian root (tools/deb_test.sh)
#   shell     run, plus a headless GNOME Shell for the extension's test (tools/shell_test.sh)
#   bench     run, plus the servers and clients the bench/ scripts measure with
#   -n        install nothing: print each package of the modes with "ok" or "missing"
set -eu

# One package per line; a comment says what each group is for.
pkgs_run='
# toolchain
build-essential
cmake
pkg-config
# libraries the agent links
libboost1.81-dev
libboost-json1.81-dev
libssl-dev
libnghttp2-dev
libfmt-dev
libutf8proc-dev
libqrencode-dev
libleveldb-dev
libsnappy-dev
libglib2.0-dev
libre2-dev
# the icon render helper: librsvg and cairo for SVG, stb and libpng for rasters, zlib
librsvg2-dev
libcairo2-dev
libstb-dev
libpng-dev
zlib1g-dev
# the module of the HTTP client (tarvik-httpc.so), loaded with the first client
libcurl4-openssl-dev
# the outside services it calls over HTTPS
ca-certificates
'

pkgs_test='
# test frameworks; the test build also compiles the benchmark programs
libgtest-dev
libgmock-dev
libbenchmark-dev
# private session and system buses of the desktop tests
dbus-daemon
# clients the tests drive against the agent
curl
openssl
jq
nghttp2-client
python3
# decoding the pairing QR code, image fixtures
zbar-tools
imagemagick
# a real MPRIS player for the desktop routes (mpv with its plugin), playing tones made by sox
mpv
mpv-mpris
sox
libsox-fmt-base
# peers of the scrape test, started by the test itself on loopback
prometheus
prometheus-node-exporter
# the fake music services draw their pictures with zlib (PNG) and libjpeg; the lyrics end-to-end test
# makes its private network namespace with unshare and nsenter (util-linux)
zlib1g-dev
libjpeg-dev
util-linux
# the real icon themes the icon tests render from
adwaita-icon-theme
hicolor-icon-theme
# fixture generators (tools/ncm_v8_vectors.js) and the developer tools
nodejs
git
iproute2
procps
'

pkgs_clang='
# the clang build (-Wthread-safety) and libFuzzer with its sanitizers
clang-16
libclang-rt-16-dev
'

pkgs_deb='
# cpack -G DEB and the shared-library dependencies of the binary
dpkg-dev
'

pkgs_deb_test='
# a clean Debian root to install the package into
mmdebstrap
# systemd-analyze, to verify the user unit
systemd
'

pkgs_shell='
# the test of the GNOME Shell extension (tools/shell_test.sh): a headless shell with Xwayland, an X and a
# Wayland app
gnome-shell
mutter
gjs
xwayland
xterm
gtk-3-examples
'

pkgs_bench='
# the benchmark programs (-DTARVIK_BENCH=ON)
libbenchmark-dev
# peers the bench/ scripts start on loopback and stop themselves
nginx-light
prometheus-node-exporter
# load generators and clients
nghttp2-client
curl
openssl
# the private session bus of bench/media_route.sh
dbus-daemon
# rsvg-convert, the peer of the icon first-render benchmark
librsvg2-bin
# the covers that bench/cover_route.sh draws for the art route and nginx
imagemagick
# bench/lean_table.sh: its load clients and the cold-start timer
python3
'

dry=0
if [ "${1:-}" = "-n" ]; then
  dry=1
  shift
fi
[ $# -gt 0 ] || set -- test

list=""
for mode in run "$@"; do
  case "$mode" in
    run) group=$pkgs_run ;;
    test) group=$pkgs_test ;;
    clang) group=$pkgs_clang ;;
    deb) group=$pkgs_deb ;;
    deb-test) group="$pkgs_deb$pkgs_deb_test" ;;
    shell) group=$pkgs_shell ;;
    bench) group=$pkgs_bench ;;
    *)
      echo "tools/setup.sh: unknown mode $mode (run, test, clang, deb, deb-test, shell, bench)" >&2
      exit 2
      ;;
  esac
  list="$list
$group"
done
# Comments and blank lines out, each package once in the order of first mention.
PKGS=$(printf '%s\n' "$list" | sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' | awk '!seen[$0]++')

missing=""
for p in $PKGS; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    state=ok
  else
    state=missing
    missing="$missing $p"
  fi
  if [ $dry = 1 ]; then echo "$p $state"; fi
done
if [ $dry = 1 ]; then exit 0; fi

if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  # Nothing apt installs here may start as a system service, least of all the peers that tests and
  # benchmarks start themselves (nginx, node_exporter, Prometheus): a policy-rc.d that refuses every
  # start is in place while apt runs, unless the machine has one of its own.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  rc=0
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing || rc=$?
  if [ -n "$policy" ]; then $SUDO rm -f "$policy"; fi
  exit $rc
fi
