#!/usr/bin/env bash
# The whole track-change chain through the real binary with its shipped service addresses: in a private
# network namespace the NetEase web API, LRCLIB and the image host lead to fake-music with a certificate
# from a test CA the namespace trusts. The NetEase client's play queue (three songs) sits in its IndexedDB
# store under HOME. A NetEase player appears on a private session bus playing the first song: before any
# route is asked, the cover and lyrics caches hold the current AND the next song; the art and lyrics
# routes then answer from the caches without a request to any service. Needs root (skipped otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/netns_lib.sh"

if [ -z "${IN_NETNS:-}" ]; then
  netns_setup music.163.com lrclib.net "*.music.126.net"
  netns_reexec "$@"
fi

for tool in dbus-daemon curl jq identify; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done
enroll_by_hand
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache"
unset XDG_CONFIG_HOME
mkdir -p "$HOME"
cover_dir="$XDG_CACHE_HOME/tarvik/cover"
lyrics_dir="$XDG_CACHE_HOME/tarvik/lyrics"

cat >"$tmp/catalog.json" <<'JSON'
{
  "netease": [
    {"id": 301, "name": "第一首", "artists": ["歌手"], "album": "专辑", "durationMs": 200000,
     "picUrl": "http://p1.music.126.net/a/301.jpg", "lrc": "[00:01.00]第一首的词\n"},
    {"id": 302, "name": "第二首", "artists": ["歌手"], "album": "专辑", "durationMs": 210000,
     "picUrl": "http://p1.music.126.net/a/302.jpg", "lrc": "[00:01.00]第二首的词\n"},
    {"id": 303, "name": "第三首", "artists": ["歌手"], "album": "专辑", "durationMs": 220000,
     "picUrl": "http://p1.music.126.net/a/303.jpg", "lrc": "[00:01.00]第三首的词\n"}
  ]
}
JSON
"$FAKE_MUSIC" --catalog "$tmp/catalog.json" --cert "$NETNS_CERT" --key "$NETNS_KEY" --addr 127.0.0.1:443 \
  --log "$tmp/music.log" >"$tmp/music.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/music.out" ] && break; sleep 0.05; done
grep -q '^https://' "$tmp/music.out" || fail "fake-music did not start: $(cat "$tmp/music.out")"
touch "$tmp/music.log"
requests() { wc -l <"$tmp/music.log"; }

# The client's play queue, in its IndexedDB store.
"$NCM_STORE" "301|第一首|歌手|专辑|http://p1.music.126.net/a/301.jpg|200000" \
  "302|第二首|歌手|专辑|http://p1.music.126.net/a/302.jpg|210000" \
  "303|第三首|歌手|专辑|http://p1.music.126.net/a/303.jpg|220000" >/dev/null || fail "ncm-store failed"

dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$tmp/bus" >"$tmp/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus.addr" ] && break; sleep 0.05; done
[ -s "$tmp/bus.addr" ] || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"

start_agent
for _ in $(seq 100); do grep -qF "[预取] 已开始盯换曲" "$tmp/agent.log" && break; sleep 0.05; done
grep -qF "[预取] 已开始盯换曲" "$tmp/agent.log" || fail "the prefetcher did not subscribe"

# The player appears playing the first song: that is a track change.
"$FAKE_DESKTOP" player org.mpris.MediaPlayer2.cloudmusic Playing "第一首" "xesam:artist=歌手" "xesam:album=专辑" \
  "mpris:length=200000000" "mpris:artUrl=file://$tmp/none.png" >"$tmp/player.log" 2>&1 &
pids+=($!)
count() { ls "$1" 2>/dev/null | grep -c "$2" || true; }
for _ in $(seq 300); do
  [ "$(count "$cover_dir" '\.img$')" = 2 ] && [ "$(count "$lyrics_dir" '\.lyr$')" = 2 ] && break
  sleep 0.05
done
[ "$(count "$cover_dir" '\.img$')" = 2 ] || fail "covers of the current and next song: $(ls "$cover_dir" 2>&1) $(cat "$tmp/music.log")"
[ "$(count "$lyrics_dir" '\.lyr$')" = 2 ] || fail "lyrics of the current and next song: $(ls "$lyrics_dir" 2>&1) $(cat "$tmp/music.log")"
grep -qF "下一首《第二首》的词也备好了" "$tmp/agent.log" || fail "no next-song lyrics line"
# The queue's hints made every lookup direct: no search, the two lyrics by id, the two pictures.
grep -q 'search' "$tmp/music.log" && fail "a search was made despite the queue's hint: $(cat "$tmp/music.log")"
before=$(requests)

# The phone asks right after the change: both answers come from the caches.
code=$(call GET /api/ctl/media/art "${ctl[@]}")
[ "$code" = 200 ] && [ "$(identify -format '%w' "$tmp/body")" = 1024 ] || fail "art: $code"
code=$(call GET /api/ctl/media/lyrics "${ctl[@]}")
[ "$code" = 200 ] && jq -e '.title == "第一首" and .kind == "synced" and .cached and (.lrc | contains("第一首的词"))' "$tmp/body" >/dev/null \
  || fail "lyrics: $code $(cat "$tmp/body")"
[ "$(requests)" = "$before" ] || fail "the routes asked the services: $(tail -n +$((before + 1)) "$tmp/music.log")"
echo "prefetch e2e ok"
