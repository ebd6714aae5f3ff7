#!/usr/bin/env bash
# A cached icon served from memory through GET /api/ctl/icon, against GET /api/snapshot on the same agent,
# both loaded by h2load over HTTP/2 and HTTP/1.1 for 16 and 64 clients. The control route needs a client
# certificate, which h2load has no option for: bench/client_cert_preload.c, preloaded into h2load, adds one
# to its TLS contexts. A private session bus gives the agent its desktop (and so its icon cache). Then what
# icons cost the agent: idle RSS and cold start before and after the first icon, and the render helper's
# own RSS. Figures only.
# Usage: bench/icon_route.sh [build-dir] [seconds-per-run]
set -eu
BUILD="${1:-build}"
DURATION="${2:-10}"
WORK=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
for tool in h2load cc dbus-daemon curl openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

cc -shared -fPIC -o "$WORK/preload.so" "$(dirname "$0")/client_cert_preload.c" -ldl -lssl
dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$WORK/bus" >"$WORK/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/bus.addr" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/bus" TARVIK_ICON_THEME=Adwaita
cfg="$WORK/cfg"
mkdir -p -m 700 "$cfg/clients"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 2 \
  -keyout "$WORK/c.key" -out "$cfg/clients/bench.pem" 2>/dev/null

# start: the agent on a fresh port; sets agent, PORT and took (ms from exec to the listen line).
start() {
  local t0 i
  PORT=$((20000 + RANDOM % 10000))
  t0=$(date +%s%N)
  "$BUILD/tarvik-agent" -config "$cfg" -addr "127.0.0.1:$PORT" -mihomo-config= -max-conns 256 \
    >/dev/null 2>"$WORK/agent.log" &
  agent=$!
  for i in $(seq 5000); do
    grep -q "监听 https" "$WORK/agent.log" 2>/dev/null && break
    kill -0 "$agent" 2>/dev/null || { cat "$WORK/agent.log" >&2; exit 1; }
    sleep 0.002
  done
  took=$((($(date +%s%N) - t0) / 1000000))
}
stop() { kill "$agent"; wait "$agent" 2>/dev/null || true; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
icon() { curl -sfk --max-time 20 --cert "$cfg/clients/bench.pem" --key "$WORK/c.key" -o /dev/null "https://127.0.0.1:$PORT/api/ctl/icon?$1"; }
helper_rss() { local h; h=$(pgrep -P "$agent" -x tarvik-render | head -n 1); [ -n "$h" ] && rss "$h" || echo 0; }

# Cold start and idle RSS, median of 5 starts each: no icon asked; one SVG drawn (the helper starts); the
# same icon again after a restart (a disk hit, no helper).
for phase in "no icon" "first icon drawn" "disk hit after restart"; do
  starts=() agents=() helpers=()
  for _ in 1 2 3 4 5; do
    [ "$phase" = "first icon drawn" ] && rm -rf "$cfg/iconcache"
    start
    starts+=("$took")
    [ "$phase" != "no icon" ] && icon "name=computer-symbolic&size=128"
    sleep 1
    agents+=("$(rss "$agent")")
    helpers+=("$(helper_rss)")
    stop
  done
  med() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
  echo "$phase: cold start to listening $(med "${starts[@]}") ms, agent RSS $(med "${agents[@]}") KiB, render helper RSS $(med "${helpers[@]}") KiB (medians of 5)"
done

start
pids+=("$agent")
icon "name=computer-symbolic&size=64"
TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$cfg/agent.json")
until curl -sfk --max-time 5 -H "Authorization: Bearer $TOKEN" "https://127.0.0.1:$PORT/api/snapshot" -o /dev/null; do sleep 0.1; done

# rate PATH CLIENTS [h2load options...]: requests per second of one run ("(no 2xx!)" when none succeeded)
rate() {
  local path=$1 clients=$2
  shift 2
  LD_PRELOAD="$WORK/preload.so" CLIENT_CERT="$cfg/clients/bench.pem" CLIENT_KEY="$WORK/c.key" \
    h2load "$@" -H "Authorization: Bearer $TOKEN" -c "$clients" -D "$DURATION" --warm-up-time=1 \
    "https://127.0.0.1:$PORT$path" 2>&1 |
    awk '/^finished in/ { gsub(",", "", $4); rps = $4 }
         /^status codes:/ { ok = $3 + 0; bad = $5 + $7 + $9 }
         END { if (ok == 0 || bad > 0) print "(failed: " ok " 2xx, " bad " other)"; else print rps }'
}
icon_path="/api/ctl/icon?name=computer-symbolic&size=64"
for proto in h2 h1; do
  for c in 16 64; do
    opt=()
    [ $proto = h1 ] && opt=(--h1)
    a=$(rate "$icon_path" $c "${opt[@]}")
    b=$(rate /api/snapshot $c "${opt[@]}")
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "?" }')
    echo "$proto, $c clients: icon (cached) $a req/s, snapshot $b req/s, ratio $ratio"
  done
done
echo "agent RSS after the load: $(rss "$agent") KiB"
