#!/bin/sh
# Installs every Debian 12 package that building, testing and benchmarking tarvik-agent need.
# Idempotent: when everything is present it only checks and returns quickly.
set -eu

PKGS="build-essential cmake pkg-config git ca-certificates \
  libboost1.81-dev libboost-json1.81-dev libssl-dev libnghttp2-dev libcurl4-openssl-dev \
  libfmt-dev libutf8proc-dev libqrencode-dev \
  libleveldb-dev libsnappy-dev libglib2.0-dev nodejs dbus-daemon \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang-16 libclang-rt-16-dev \
  curl openssl jq nghttp2-client zbar-tools imagemagick iproute2 procps python3 \
  mpv mpv-mpris sox libsox-fmt-base \
  nginx-light prometheus-node-exporter prometheus"
# The GNOME Shell extension's test (tools/shell_test.sh): a headless shell with Xwayland, an X and a Wayland app.
PKGS="$PKGS gnome-shell mutter gjs xwayland xterm gtk-3-examples"
# RE2, the regular expressions of the lyrics text rules.
PKGS="$PKGS libre2-dev"
# Tests: the fake music services draw their pictures with zlib (PNG) and libjpeg; the lyrics end-to-end test
# makes its private network namespace with util-linux's unshare and nsenter.
PKGS="$PKGS zlib1g-dev libjpeg-dev util-linux"
# Icons, building: librsvg and cairo (the render helper), stb, libpng, zlib.
PKGS="$PKGS librsvg2-dev libcairo2-dev libstb-dev libpng-dev zlib1g-dev"
# Icons, testing: the real themes the tests render from.
PKGS="$PKGS adwaita-icon-theme hicolor-icon-theme"
# Icons, benchmarking: rsvg-convert, the peer of the first-render benchmark.
PKGS="$PKGS librsvg2-bin"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  # Peers that tests and benchmarks start themselves (nginx, node_exporter, Prometheus) must not start as
  # system services on install: a policy-rc.d that refuses every start is in place while apt runs, unless
  # the machine has one of its own.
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
