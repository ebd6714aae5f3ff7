#!/usr/bin/env bash
# The cover-art route through the real binary with its shipped service addresses: in a private network
# namespace music.163.com and the NetEase image host's names lead to fake-music on port 443 with a
# certificate from a test CA the namespace trusts. A fake NetEase Cloud Music player on a private session
# bus publishes a small local cover. The route serves the 1024 px picture once the resolver has found and
# fetched it, and from the cache afterwards without a request; with -cover-px=0 the player's own file; for
# a track the service does not know, the player's own file and a failure marker that stops a second search.
# Needs root (skipped otherwise).
set -eu
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/netns_lib.sh"

if [ -z "${IN_NETNS:-}" ]; then
  netns_setup music.163.com "*.music.126.net"
  netns_reexec "$@"
fi

for tool in dbus-daemon curl convert identify; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done

enroll_by_hand
export XDG_CACHE_HOME="$tmp/cache"
cover_dir="$XDG_CACHE_HOME/tarvik/cover"
convert -size 120x120 xc:'#884422' "$tmp/small.png" || fail "convert could not draw the small cover"

# --- The fake services under their real names. ---
cat >"$tmp/catalog.json" <<'EOF'
{
  "netease": [
    {"id": 2000, "name": "晴天", "artists": ["周杰伦"], "album": "叶惠美", "durationMs": 275000,
     "picUrl": "http://p1.music.126.net/wrong/cover.jpg"},
    {"id": 2001, "name": "晴天", "artists": ["周杰伦"], "album": "叶惠美", "durationMs": 269500,
     "picUrl": "http://p3.music.126.net/abc/cover.jpg?imageView=1"}
  ]
}
EOF
"$FAKE_MUSIC" --catalog "$tmp/catalog.json" --cert "$NETNS_CERT" --key "$NETNS_KEY" --addr 127.0.0.1:443 \
  --log "$tmp/music.log" >"$tmp/music.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/music.out" ] && break; sleep 0.05; done
grep -q '^https://' "$tmp/music.out" || fail "fake-music did not start: $(cat "$tmp/music.out")"
curl -sSf --max-time 5 https://music.163.com/_fake/set >/dev/null || fail "music.163.com does not reach the fake"
curl -sSf --max-time 5 https://p3.music.126.net/_fake/set >/dev/null || fail "the image host does not reach the fake"
touch "$tmp/music.log"
requests() { wc -l <"$tmp/music.log"; }

# --- A private session bus with a NetEase player whose cover is the small file. ---
dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$tmp/bus" >"$tmp/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus.addr" ] && break; sleep 0.05; done
[ -s "$tmp/bus.addr" ] || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"
# start_player TITLE: the NetEase player playing TITLE (269 s, by 周杰伦 on 叶惠美); sets player_pid.
start_player() {
  "$FAKE_DESKTOP" player org.mpris.MediaPlayer2.netease-cloud-music Playing "$1" "xesam:artist=周杰伦" \
    "xesam:album=叶惠美" "mpris:length=269000000" "mpris:artUrl=file://$tmp/small.png" >"$tmp/player.log" 2>&1 &
  player_pid=$!
  pids+=("$player_pid")
  for _ in $(seq 100); do grep -q '^ready' "$tmp/player.log" && return 0; sleep 0.05; done
  fail "the fake player did not start: $(cat "$tmp/player.log")"
}
start_player "晴天"

# art WHAT: GET /api/ctl/media/art must answer 200 with "Content-Type: image/*".
art() {
  code=$(call GET /api/ctl/media/art "${ctl[@]}")
  [ "$code" = 200 ] || fail "$1: $code $(head -c 200 "$tmp/body")"
  grep -qi '^content-type: image/\*' "$tmp/hdr" || fail "$1: $(cat "$tmp/hdr")"
}

# --- The shipped defaults: the large picture replaces the small cover. ---
start_agent
art "the first request"
[ "$(identify -format '%w %h' "$tmp/body")" = "1024 1024" ] || fail "not the large cover: $(identify "$tmp/body" 2>&1)"
grep -qF "[封面] 《晴天》已换成高清图" "$tmp/agent.log" || fail "no replacement line"
# The search, the detail of the candidate whose length matches, and the picture over HTTPS at 1024 px.
grep -q '^GET music.163.com /api/search/get?limit=10&s=%E6%99%B4%E5%A4%A9+%E5%91%A8%E6%9D%B0%E4%BC%A6&type=1 ' "$tmp/music.log" \
  && grep -q '^GET music.163.com /api/song/detail?ids=%5B2001%5D ' "$tmp/music.log" \
  && grep -q '^GET p3.music.126.net /abc/cover.jpg?param=1024y1024 ' "$tmp/music.log" \
  && [ "$(requests)" = 3 ] || fail "requests to the services: $(cat "$tmp/music.log")"
[ "$(stat -c %a "$cover_dir")" = 700 ] || fail "cache directory mode $(stat -c %a "$cover_dir" 2>&1)"
[ "$(ls "$cover_dir" | grep -c '\.img$')" = 1 ] || fail "cache: $(ls -la "$cover_dir")"
cp "$tmp/body" "$tmp/large.jpg"

# From the cache, over HTTP/2 too: the same picture, no request.
art "the cached cover"
cmp -s "$tmp/body" "$tmp/large.jpg" || fail "the cached cover differs"
code=$(call GET /api/ctl/media/art "${ctl[@]}" --http2)
cmp -s "$tmp/body" "$tmp/large.jpg" || fail "the cached cover over HTTP/2: $code"
[ "$(requests)" = 3 ] || fail "the cached cover asked the services: $(cat "$tmp/music.log")"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true

# --- -cover-px=0: no resolver, the player's own cover. ---
start_agent -cover-px=0
art "without the resolver"
cmp -s "$tmp/body" "$tmp/small.png" || fail "-cover-px=0 did not serve the player's own cover"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true

# --- A track the service does not know: the player's own cover, and no second search. ---
kill "$player_pid"
wait "$player_pid" 2>/dev/null || true
start_player "没人知道的歌"
start_agent
art "an unknown track"
cmp -s "$tmp/body" "$tmp/small.png" || fail "an unknown track did not get the player's own cover"
grep -qF "[封面] 《没人知道的歌》没换成高清: 0 个候选里没有四项全对的" "$tmp/agent.log" || fail "no failure line"
ls "$cover_dir"/*.miss >/dev/null 2>&1 || fail "no failure marker: $(ls -la "$cover_dir")"
[ "$(stat -c %a "$cover_dir"/*.miss)" = 600 ] || fail "marker mode $(stat -c %a "$cover_dir"/*.miss)"
before=$(requests)
art "the unknown track again"
cmp -s "$tmp/body" "$tmp/small.png" || fail "the unknown track again did not get the player's own cover"
[ "$(requests)" = "$before" ] || fail "the marker did not stop a second search: $(cat "$tmp/music.log")"
echo "art e2e ok"
