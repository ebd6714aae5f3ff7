#!/bin/sh
# Installs every Debian 12 package that building, testing and benchmarking tarvik-agent need.
# Idempotent: when everything is present it only checks and returns quickly.
set -eu

PKGS="build-essential cmake pkg-config git ca-certificates \
  libboost1.81-dev libboost-json1.81-dev libssl-dev libnghttp2-dev libcurl4-openssl-dev \
  libfmt-dev libutf8proc-dev libqrencode-dev \
  libleveldb-dev libsnappy-dev nodejs \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang-16 libclang-rt-16-dev \
  curl openssl jq nghttp2-client zbar-tools imagemagick iproute2 procps python3 \
  nginx-light prometheus-node-exporter prometheus"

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
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing
fi
