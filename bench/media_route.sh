#!/usr/bin/env bash
# The media route under load next to the raw D-Bus round trip it is built on, and what a session bus costs
# the agent at start and at rest. A private session bus with one fake player; the agent with an enrolled
# client certificate; bench/ctl_load drives GET /api/ctl/media?player=… over HTTP/2. Figures only.
# Usage: bench/media_route.sh [build-dir] [requests]
set -eu
"$(dirname "$0")/../tools/setup.sh" bench  # the bus and clients measured with
BUILD="${1:-build}"
REQUESTS="${2:-20000}"
WORK=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT

dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$WORK/bus" >"$WORK/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/bus.addr" ] && break; sleep 0.05; done
BUS="unix:path=$WORK/bus"
DBUS_SESSION_BUS_ADDRESS=$BUS "$BUILD/tests/tools/fake-desktop" player org.mpris.MediaPlayer2.bench Playing "Bench Song" >/dev/null &
pids+=($!)
sleep 0.3

cfg="$WORK/cfg"
mkdir -p -m 700 "$cfg/clients"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 2 \
  -keyout "$WORK/c.key" -out "$cfg/clients/bench.pem" 2>/dev/null

# start BUS-ADDRESS: the agent on a fresh port; sets agent, port and took (ms from exec to the listen line).
start() {
  port=$((20000 + RANDOM % 10000))
  local t0 t1
  t0=$(date +%s%N)
  DBUS_SESSION_BUS_ADDRESS=$1 XDG_RUNTIME_DIR="$WORK/none" "$BUILD/tarvik-agent" -config "$cfg" \
    -addr "127.0.0.1:$port" >/dev/null 2>"$WORK/agent.log" &
  agent=$!
  until grep -q "监听 https" "$WORK/agent.log" 2>/dev/null; do sleep 0.002; done
  t1=$(date +%s%N)
  took=$(((t1 - t0) / 1000000))
}
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

for mode in without with; do
  addr=""
  [ $mode = with ] && addr=$BUS
  starts=()
  for _ in 1 2 3 4 5; do
    start "$addr"
    starts+=("$took")
    sleep 1
    r=$(rss $agent)
    kill $agent
    wait $agent 2>/dev/null || true
  done
  med=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)
  echo "session bus $mode: cold start to listening ${med} ms (median of 5), idle RSS ${r} KiB"
done

start "$BUS"
pids+=($agent)
url="https://127.0.0.1:$port/api/ctl/media?player=org.mpris.MediaPlayer2.bench"
curl -sk --cert "$cfg/clients/bench.pem" --key "$WORK/c.key" "$url"
echo
for c in 1 16; do
  printf 'GET /api/ctl/media, %2d clients, h2: ' $c
  "$BUILD/bench/ctl_load" "$url" "$cfg/clients/bench.pem" "$WORK/c.key" $c "$REQUESTS"
done
echo "agent RSS after the load: $(rss $agent) KiB"
DBUS_SESSION_BUS_ADDRESS=$BUS BENCH_PLAYER=org.mpris.MediaPlayer2.bench "$BUILD/bench/desktop_bench" --benchmark_min_time=2
