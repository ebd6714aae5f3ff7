#!/usr/bin/env bash
# A cached large cover served through GET /api/ctl/media/art next to Debian's nginx serving the same file,
# both on loopback with TLS 1.3, HTTP/2 and the agent's own P-256 certificate. A fake NetEase player on a
# private session bus publishes a small cover; the agent's cover cache already holds the 1024 px picture for
# its track, so every request is a D-Bus read of the player, a header read of its small cover, and the
# cached picture sent from disk. The route needs an enrolled client certificate, which h2load cannot
# present, so both servers are driven by bench/ctl_load (libcurl, HTTP/2 multiplexed, same certificate
# offered to both). Figures only.
# Usage: bench/cover_route.sh [build-dir] [requests-per-run]
set -eu
BUILD="${1:-build}"
REQUESTS="${2:-5000}"
OURS_PORT=18453
NGINX_PORT=18454
WORK=$(mktemp -d)
. "$(dirname "$0")/nginx_lib.sh"
need_tools dbus-daemon convert openssl curl sha256sum
BUS_PID=""
PLAYER_PID=""
stop_all() {
  [ -n "$PLAYER_PID" ] && kill "$PLAYER_PID" 2>/dev/null || true
  [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null || true
  nginx_cleanup
}
trap stop_all EXIT

dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$WORK/bus" >"$WORK/bus.addr" 2>/dev/null &
BUS_PID=$!
for _ in $(seq 100); do [ -s "$WORK/bus.addr" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/bus"

# The track, its small own cover, and its cached replacement: a photo-like 1024 px JPEG under the name the
# agent gives it (the first 16 bytes of SHA-256 over title, artist, album and whole seconds, NUL-separated).
title="晴天" artist="周杰伦" album="叶惠美" length_us=269000000
convert -size 120x120 plasma:fractal -seed 1 "$WORK/small.png"
mkdir -p "$WORK/cache/tarvik/cover" "$WORK/www"
convert -seed 7 -size 1024x1024 plasma:fractal -blur 0x1 -quality 90 "$WORK/www/cover.jpg"
key=$(printf '%s\0%s\0%s\0%d' "$title" "$artist" "$album" $((length_us / 1000000)) | sha256sum | cut -c1-32)
cp "$WORK/www/cover.jpg" "$WORK/cache/tarvik/cover/$key.img"
# nginx's workers run as an unprivileged user: they need a way to the file.
chmod 711 "$WORK"
chmod -R a+rX "$WORK/www"
"$BUILD/tests/tools/fake-desktop" player org.mpris.MediaPlayer2.netease-cloud-music Playing "$title" \
  "xesam:artist=$artist" "xesam:album=$album" "mpris:length=$length_us" "mpris:artUrl=file://$WORK/small.png" \
  >/dev/null 2>&1 &
PLAYER_PID=$!

cfg="$WORK/cfg"
mkdir -p -m 700 "$cfg/clients"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 2 \
  -keyout "$WORK/c.key" -out "$cfg/clients/bench.pem" 2>/dev/null
XDG_CACHE_HOME="$WORK/cache" "$BUILD/tarvik-agent" -config "$cfg" -addr "127.0.0.1:$OURS_PORT" -lyrics=false \
  >/dev/null 2>"$WORK/agent.log" &
OURS_PID=$!
for _ in $(seq 200); do grep -q "监听 https" "$WORK/agent.log" 2>/dev/null && break; sleep 0.05; done
start_nginx $NGINX_PORT "$cfg/cert.pem" "$cfg/key.pem" "location / { root $WORK/www; }"

ours="https://127.0.0.1:$OURS_PORT/api/ctl/media/art"
theirs="https://127.0.0.1:$NGINX_PORT/cover.jpg"
for url in "$ours" "$theirs"; do
  curl -sk --cert "$cfg/clients/bench.pem" --key "$WORK/c.key" -o "$WORK/got" "$url"
  cmp -s "$WORK/got" "$WORK/www/cover.jpg" || { echo "$url did not serve the cached cover" >&2; exit 1; }
done
echo "cover: $(stat -c %s "$WORK/www/cover.jpg") bytes, 1024x1024 JPEG; $REQUESTS requests per run"
# The server runs at most 32 handlers per connection (more streams get 503), and ctl_load multiplexes its
# clients on one HTTP/2 connection: 32 is the most that can be in flight.
# With "player" the route reads that player alone; without, it lists the bus names first.
for c in 1 8 32; do
  printf 'agent          %2d clients, h2: ' $c
  "$BUILD/bench/ctl_load" "$ours" "$cfg/clients/bench.pem" "$WORK/c.key" $c "$REQUESTS"
  printf 'agent ?player= %2d clients, h2: ' $c
  "$BUILD/bench/ctl_load" "$ours?player=org.mpris.MediaPlayer2.netease-cloud-music" "$cfg/clients/bench.pem" \
    "$WORK/c.key" $c "$REQUESTS"
  printf 'nginx          %2d clients, h2: ' $c
  "$BUILD/bench/ctl_load" "$theirs" "$cfg/clients/bench.pem" "$WORK/c.key" $c "$REQUESTS"
done
# What the bus alone costs per request: the media route makes the same reads of the player.
for c in 1 8; do
  printf 'media route    %2d clients, h2: ' $c
  "$BUILD/bench/ctl_load" "https://127.0.0.1:$OURS_PORT/api/ctl/media" "$cfg/clients/bench.pem" "$WORK/c.key" $c "$REQUESTS"
done
echo "agent RSS after the load: $(awk '/^VmRSS/ { print $2 }' "/proc/$OURS_PID/status") KiB"
