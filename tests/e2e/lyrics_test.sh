#!/usr/bin/env bash
# The lyrics route through the real binary with its shipped service addresses: in a private network
# namespace music.163.com and lrclib.net lead to fake-music on port 443 with a certificate from a test CA
# the namespace trusts. mpv with its MPRIS plugin plays tagged tones on a private session bus, and an
# enrolled client asks for the lyrics: LRCLIB has only plain lyrics, so NetEase's synced ones with their
# translation win; the answer lands in the cache and the next request is served from it without a request
# to either service; a client that gives up early still leaves the cache filled. Also the 503 and 404
# answers. Needs root (skipped otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/netns_lib.sh"

if [ -z "${IN_NETNS:-}" ]; then
  netns_setup music.163.com lrclib.net "*.music.126.net"
  netns_reexec "$@"
fi

for tool in dbus-daemon mpv sox jq curl; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done
plugin=$(dpkg -L mpv-mpris 2>/dev/null | grep '/mpris\.so$' | head -n 1) || true
[ -n "$plugin" ] || fail "mpv-mpris is not installed (tools/setup.sh installs it)"

enroll_by_hand
export XDG_CACHE_HOME="$tmp/cache"
lyrics_dir="$XDG_CACHE_HOME/tarvik/lyrics"

# --- The fake services under their real names. ---
lrc='[00:00.00]作词：某人\n[00:01.00]作曲：某人\n[00:05.00]第一行\n[00:10.50]第二行'
cat >"$tmp/catalog.json" <<EOF
{
  "lrclib": [
    {"trackName": "Tone Song", "artistName": "Sine Artist", "albumName": "Tests", "duration": 300,
     "plainLyrics": "first line\nsecond line"},
    {"trackName": "Slow Song", "artistName": "Sine Artist", "albumName": "Tests", "duration": 300,
     "syncedLyrics": "[00:02.00]slow"}
  ],
  "netease": [
    {"id": 1001, "name": "Tone Song", "artists": ["Other Artist"], "durationMs": 300000, "lrc": "[00:01.00]wrong"},
    {"id": 1002, "name": "Tone Song", "artists": ["Sine Artist"], "album": "Tests", "durationMs": 300400,
     "lrc": "$lrc", "tlyric": "[00:05.00]line one\n[00:10.50]line two"}
  ]
}
EOF
"$FAKE_MUSIC" --catalog "$tmp/catalog.json" --cert "$NETNS_CERT" --key "$NETNS_KEY" --addr 127.0.0.1:443 \
  --log "$tmp/music.log" >"$tmp/music.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/music.out" ] && break; sleep 0.05; done
grep -q '^https://' "$tmp/music.out" || fail "fake-music did not start: $(cat "$tmp/music.out")"
# The namespace leads the real names there, with the certificate checked against the system's store.
curl -sSf --max-time 5 https://lrclib.net/_fake/set >/dev/null || fail "lrclib.net does not reach the fake"
curl -sSf --max-time 5 https://music.163.com/_fake/set >/dev/null || fail "music.163.com does not reach the fake"
touch "$tmp/music.log"
requests() { wc -l <"$tmp/music.log"; }

# --- No session bus: the route says the desktop is missing. ---
DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR="$tmp/no-runtime" start_agent
code=$(call GET /api/ctl/media/lyrics "${ctl[@]}")
expect 503 "本机没有可用的桌面会话" "lyrics without a bus"
code=$(call GET /api/ctl/media/lyrics)
expect 404 "404 page not found" "lyrics without a client certificate"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true

# --- A private session bus with mpv playing two tagged tones of 300 s. ---
dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$tmp/bus" >"$tmp/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus.addr" ] && break; sleep 0.05; done
[ -s "$tmp/bus.addr" ] || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"
for t in "Tone Song" "Slow Song"; do
  sox -n -r 8000 -c 1 --comment "TITLE=$t" --add-comment "ARTIST=Sine Artist" --add-comment "ALBUM=Tests" \
    "$tmp/${t% *}.ogg" synth 300 sine 440 || fail "sox could not write a tone"
done
mpv --no-config --script="$plugin" --ao=null --vo=null --no-video --no-terminal --idle=no \
  "$tmp/Tone.ogg" "$tmp/Slow.ogg" >"$tmp/mpv.log" 2>&1 &
pids+=($!)

# wait_title TITLE: polls GET /api/ctl/media for up to 10 s until mpv plays TITLE.
wait_title() {
  for _ in $(seq 100); do
    code=$(call GET /api/ctl/media "${ctl[@]}")
    [ "$code" = 200 ] && jq -e --arg t "$1" '.title == $t and .status == "Playing"' "$tmp/body" >/dev/null && return 0
    sleep 0.1
  done
  fail "mpv does not play '$1': $(cat "$tmp/body")"
}

# The option off: the route says so.
start_agent -lyrics=false
wait_title "Tone Song"
code=$(call GET /api/ctl/media/lyrics "${ctl[@]}")
expect 503 "歌词功能没开" "lyrics with -lyrics=false"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
[ "$(requests)" = 0 ] || fail "requests to the services with the feature off: $(cat "$tmp/music.log")"

# --- The shipped defaults. ---
start_agent
[ "$(stat -c %a "$lyrics_dir")" = 700 ] || fail "cache directory mode $(stat -c %a "$lyrics_dir" 2>&1)"
code=$(call GET "/api/ctl/media/lyrics?player=org.mpris.MediaPlayer2.gone" "${ctl[@]}")
expect 404 "当前没有正在播放的曲目" "a player that is gone"

code=$(call GET /api/ctl/media/lyrics "${ctl[@]}")
[ "$code" = 200 ] || fail "lyrics: $code $(cat "$tmp/body")"
[ "$(jq -r 'keys_unsorted | join(",")' "$tmp/body")" = \
  "player,title,artist,album,lengthMs,kind,lrc,tlrc,source,certain,cached" ] || fail "lyrics reply keys: $(cat "$tmp/body")"
jq -e '.player == "org.mpris.MediaPlayer2.mpv" and .title == "Tone Song" and .artist == "Sine Artist"
  and .album == "Tests" and .lengthMs == 300000 and .kind == "synced" and .source == "netease"
  and .lrc == "[00:05.00]第一行\n[00:10.50]第二行" and .tlrc == "[00:05.00]line one\n[00:10.50]line two"
  and .certain and (.cached | not)' "$tmp/body" >/dev/null || fail "lyrics reply: $(cat "$tmp/body")"
# LRCLIB's plain lyrics first, then NetEase: search, and the lyric of the candidate whose artist matches,
# each under its own name and with the agent's User-Agent product.
grep -q '^GET lrclib.net /api/get?album_name=Tests&artist_name=Sine+Artist&duration=300&track_name=Tone+Song ' "$tmp/music.log" \
  && grep -q '^POST music.163.com /api/search/get/ limit=10&s=Tone+Song+Sine+Artist&type=1$' "$tmp/music.log" \
  && grep -q '^GET music.163.com /api/song/lyric?id=1002&kv=1&lv=1&tv=-1 ' "$tmp/music.log" \
  && [ "$(requests)" = 3 ] || fail "requests to the services: $(cat "$tmp/music.log")"
ls "$lyrics_dir"/*.lyr >/dev/null 2>&1 || fail "no cache file: $(ls -la "$lyrics_dir")"
jq -e '.kind == "synced" and .source == "netease" and (.trans | length) > 0' "$lyrics_dir"/*.lyr >/dev/null \
  || fail "cache file: $(cat "$lyrics_dir"/*.lyr)"

# The same track again: from the cache, no request to any service, also over HTTP/2.
code=$(call GET /api/ctl/media/lyrics "${ctl[@]}" --http2)
jq -e '.cached and .certain and .source == "netease" and (.tlrc | length) > 0' "$tmp/body" >/dev/null \
  || fail "second lyrics reply: $code $(cat "$tmp/body")"
[ "$(requests)" = 3 ] || fail "the cached answer asked the services: $(cat "$tmp/music.log")"

# --- A client that gives up while the lookup runs still leaves the answer in the cache. ---
code=$(call POST /api/ctl/media/cmd "${ctl[@]}" -H "Content-Type: application/json" \
  -d '{"player":"org.mpris.MediaPlayer2.mpv","action":"next"}')
expect 200 '{"ok":true}' "next track"
wait_title "Slow Song"
curl -sSf --max-time 5 "https://lrclib.net/_fake/set?lrclib.delay=2500" >/dev/null || fail "knob not set"
rc=0
curl -sk --max-time 1 -o /dev/null "${ctl[@]}" "$base/api/ctl/media/lyrics" || rc=$?
[ "$rc" = 28 ] || fail "the impatient client did not time out (curl status $rc)"
for _ in $(seq 60); do [ "$(ls "$lyrics_dir"/*.lyr | wc -l)" = 2 ] && break; sleep 0.1; done
[ "$(ls "$lyrics_dir"/*.lyr | wc -l)" = 2 ] || fail "the abandoned lookup left no cache file: $(ls -la "$lyrics_dir")"
before=$(requests)
code=$(call GET /api/ctl/media/lyrics "${ctl[@]}")
jq -e '.title == "Slow Song" and .cached and .kind == "synced" and .source == "lrclib" and .lrc == "[00:02.00]slow"' \
  "$tmp/body" >/dev/null || fail "lyrics after the abandoned lookup: $code $(cat "$tmp/body")"
[ "$(requests)" = "$before" ] || fail "the cached answer asked the services again: $(cat "$tmp/music.log")"
echo "lyrics e2e ok"
