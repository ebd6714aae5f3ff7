#!/usr/bin/env bash
# The lyrics route served from its disk cache, next to GET /api/snapshot of the same agent in the same run.
# Runs in the private network namespace of the end-to-end tests (needs root), where the shipped service
# names lead to fake-music, so nothing outside this machine is ever asked: the first request fills the
# cache through the fakes, then the load must be answered from the cache alone (the fake's request log is
# checked afterwards). A private session bus with mpv (MPRIS plugin) plays one tagged tone. bench/ctl_load
# drives both routes the same way over HTTP/2 (the lyrics route needs a client certificate, which h2load
# cannot present); h2load's snapshot rate is printed beside as the usual yardstick, and the media route,
# which the lyrics route builds on (one MPRIS read per request), for reference. Figures only.
# Usage: bench/lyrics_route.sh [build-dir] [requests] [clients]
set -eu
BUILD=$(realpath "${1:-build}")
REQUESTS="${2:-20000}"
CLIENTS="${3:-16}"
here=$(dirname "$(realpath "$0")")
. "$here/../tests/e2e/lib.sh"
. "$here/../tests/e2e/netns_lib.sh"
if [ -z "${IN_NETNS:-}" ]; then
  netns_setup music.163.com lrclib.net
  netns_reexec "$BUILD" "$REQUESTS" "$CLIENTS"
fi
for tool in dbus-daemon mpv sox curl h2load jq; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done
plugin=$(dpkg -L mpv-mpris 2>/dev/null | grep '/mpris\.so$' | head -n 1)

# LRCLIB knows the track: 60 timed lines.
synced=$(for i in $(seq 10 69); do printf '[00:%02d.00]一行歌词 line %d\\n' "$i" "$i"; done)
printf '{"lrclib": [{"trackName": "Bench Song", "artistName": "Bench Artist", "albumName": "Bench", "duration": 600, "syncedLyrics": "%s"}]}\n' \
  "$synced" >"$tmp/catalog.json"
"$BUILD/tests/tools/fake-music" --catalog "$tmp/catalog.json" --cert "$NETNS_CERT" --key "$NETNS_KEY" \
  --addr 127.0.0.1:443 --log "$tmp/music.log" >"$tmp/music.out" 2>&1 &
pids+=($!)
touch "$tmp/music.log"

dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$tmp/bus" >"$tmp/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus.addr" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"
sox -n -r 8000 -c 1 --comment "TITLE=Bench Song" --add-comment "ARTIST=Bench Artist" --add-comment "ALBUM=Bench" \
  "$tmp/tone.ogg" synth 600 sine 440
mpv --no-config --script="$plugin" --ao=null --vo=null --no-video --no-terminal --idle=no "$tmp/tone.ogg" \
  >/dev/null 2>&1 &
pids+=($!)

export XDG_CACHE_HOME="$tmp/cache"
mkdir -p -m 700 "$cfg/clients"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 2 \
  -keyout "$tmp/c.key" -out "$cfg/clients/bench.pem" 2>/dev/null
AGENT="$BUILD/tarvik-agent" start_agent -mihomo-config= -max-conns 256
token=$(jq -r .token "$cfg/agent.json")
auth=(--cert "$cfg/clients/bench.pem" --key "$tmp/c.key")
for _ in $(seq 100); do
  curl -sk "${auth[@]}" "$base/api/ctl/media/lyrics" -o "$tmp/lyrics.json" &&
    jq -e '.cached and .title == "Bench Song"' "$tmp/lyrics.json" >/dev/null 2>&1 && break
  sleep 0.1
done
jq -e '.cached and .kind == "synced"' "$tmp/lyrics.json" >/dev/null || fail "no cached lyrics: $(cat "$tmp/lyrics.json")"
asked=$(wc -l <"$tmp/music.log")
until curl -sfk "$base/api/snapshot?token=$token" -o "$tmp/snapshot.json"; do sleep 0.1; done
echo "lyrics reply $(wc -c <"$tmp/lyrics.json") bytes, snapshot $(wc -c <"$tmp/snapshot.json") bytes;" \
  "$CLIENTS clients, $REQUESTS requests each, HTTP/2"

load() { "$BUILD/bench/ctl_load" "$1" "$cfg/clients/bench.pem" "$tmp/c.key" "$CLIENTS" "$REQUESTS"; }
printf 'GET /api/snapshot         (ctl_load): '
load "$base/api/snapshot?token=$token"
printf 'GET /api/ctl/media/lyrics (ctl_load): '
load "$base/api/ctl/media/lyrics"
printf 'GET /api/ctl/media/lyrics?player=mpv: '
load "$base/api/ctl/media/lyrics?player=org.mpris.MediaPlayer2.mpv"
printf 'GET /api/ctl/media        (ctl_load): '
load "$base/api/ctl/media"
printf 'GET /api/snapshot         (h2load):   '
h2load -c "$CLIENTS" -n "$REQUESTS" -H "Authorization: Bearer $token" "$base/api/snapshot" 2>&1 |
  awk '/^finished in/ { gsub(",", "", $4); printf "%s req/s", $4 } /^status codes:/ { print ", " $0 }'
[ "$(wc -l <"$tmp/music.log")" = "$asked" ] || fail "the load asked the services: $(cat "$tmp/music.log")"
echo "agent RSS after the load: $(awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status") KiB"
