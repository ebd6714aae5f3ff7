#!/usr/bin/env bash
# The desktop routes through the real binary against a private session bus: mpv with its MPRIS plugin
# playing three tagged tones, a second (fake, paused) player, and a fake shell-extension bridge. An
# enrolled client lists players, reads the track, pauses, skips and seeks, lists windows and apps and
# activates them. Without a bus every desktop route answers 503; a bus that restarts is reconnected to.
set -eu
. "$(dirname "$0")/lib.sh"

for tool in dbus-daemon mpv sox jq; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done
plugin=$(dpkg -L mpv-mpris 2>/dev/null | grep '/mpris\.so$' | head -n 1) || true
[ -n "$plugin" ] || fail "mpv-mpris is not installed (tools/setup.sh installs it)"

enroll_by_hand
json=(-H "Content-Type: application/json")

# --- No session bus: the agent runs, every desktop route says so. ---
DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR="$tmp/no-runtime" start_agent
grep -qF "桌面控制不可用（desktop: 连接会话总线失败: " "$tmp/agent.log" || fail "no 'desktop unavailable' line"
for route in "GET /api/ctl/desktop" "GET /api/ctl/media" "POST /api/ctl/activate" "POST /api/ctl/media/cmd" \
  "POST /api/ctl/media/seek" "POST /api/ctl/lock"; do
  set -- $route
  code=$(call "$1" "$2" "${ctl[@]}" "${json[@]}" -d '{"windowId":1}')
  expect 503 "本机没有可用的桌面会话" "$route without a bus"
done
code=$(call POST /api/ctl/activate "${ctl[@]}" -d '{nope')
expect 400 "请求体不合法" "a malformed body is read before the desktop is checked"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true

# --- A private session bus with real and fake players. ---
start_bus() {
  dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$tmp/bus" >"$tmp/bus.addr" 2>/dev/null &
  bus_pid=$!
  pids+=("$bus_pid")
  for _ in $(seq 100); do [ -s "$tmp/bus.addr" ] && break; sleep 0.05; done
  [ -s "$tmp/bus.addr" ] || fail "dbus-daemon did not start"
}
start_bus
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"

# start_fake LOG ARGS...: a fake peer, waited for until it owns its name.
start_fake() {
  local log=$1
  shift
  "$FAKE_DESKTOP" "$@" >"$tmp/$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^ready' "$tmp/$log" && return 0; sleep 0.05; done
  fail "fake-desktop $* did not start: $(cat "$tmp/$log")"
}

for t in A B C; do
  sox -n -r 8000 -c 1 --comment "TITLE=Tone $t" --add-comment "ARTIST=Sine" --add-comment "ALBUM=Tests" \
    "$tmp/tone$t.ogg" synth 60 sine 440 || fail "sox could not write a tone"
done
mpv --no-config --script="$plugin" --ao=null --vo=null --no-video --no-terminal --idle=no \
  --input-ipc-server="$tmp/mpv.sock" "$tmp/toneA.ogg" "$tmp/toneB.ogg" "$tmp/toneC.ogg" >"$tmp/mpv.log" 2>&1 &
pids+=($!)
# A paused player whose name sorts before mpv's: the playing one must still be chosen.
start_fake aaa.log player org.mpris.MediaPlayer2.aaa Paused "Fake Song"
windows='[{"id":11,"title":"Terminal","appId":"org.gnome.Terminal.desktop","appName":"Terminal","focused":true,"minimized":false,"workspace":0},{"id":12,"title":"Files","appId":"org.gnome.Nautilus.desktop","appName":"Files","focused":false,"minimized":false,"workspace":1}]'
apps='[{"id":"org.gnome.Terminal.desktop","name":"Terminal","icon":"org.gnome.Terminal","running":true,"favorite":true,"windows":1}]'
start_fake bridge.log bridge "$windows" "$apps"

# No system bus here: locking falls back to the screensaver.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-system-bus" start_agent
grep -qF "已接上桌面会话总线" "$tmp/agent.log" || fail "no 'desktop connected' line"

mpv_name=org.mpris.MediaPlayer2.mpv
# wait_media JQ WHAT [QUERY]: polls GET /api/ctl/media for up to 10 s until the filter holds.
wait_media() {
  for _ in $(seq 100); do
    code=$(call GET "/api/ctl/media${3:-}" "${ctl[@]}")
    [ "$code" = 200 ] && jq -e "$1" "$tmp/body" >/dev/null && return 0
    sleep 0.1
  done
  fail "$2: $(cat "$tmp/body")"
}
# mpv may say Playing (and name the file as the title) a moment before it has read the file's tags on a
# busy machine: wait for the tags too.
wait_media ".player == \"$mpv_name\" and .status == \"Playing\" and .title == \"Tone A\"" "mpv is not the playing player"
jq -e '.playerName == "mpv" and .title == "Tone A" and .artist == "Sine" and .album == "Tests"
  and .lengthMs == 60000 and .canGoNext and .canSeek and (.hasArt | not)
  and .players == ["org.mpris.MediaPlayer2.aaa", "org.mpris.MediaPlayer2.mpv"]' "$tmp/body" >/dev/null \
  || fail "media reply: $(cat "$tmp/body")"
[ "$(jq -r 'keys_unsorted | join(",")' "$tmp/body")" = \
  "player,playerName,status,title,artist,album,lengthMs,positionMs,canGoNext,canGoPrevious,canPause,canSeek,hasArt,players" ] \
  || fail "media reply keys: $(cat "$tmp/body")"
code=$(call GET "/api/ctl/media?player=org.mpris.MediaPlayer2.aaa" "${ctl[@]}")
jq -e '.playerName == "Fake org.mpris.MediaPlayer2.aaa" and .status == "Paused" and .title == "Fake Song"' "$tmp/body" >/dev/null \
  || fail "named player: $(cat "$tmp/body")"
code=$(call GET "/api/ctl/media?player=nonsense" "${ctl[@]}")
jq -e '.player == "" and .title == "" and .lengthMs == 0 and (.players | length) == 2' "$tmp/body" >/dev/null \
  || fail "a bad player name gives empty fields: $(cat "$tmp/body")"

# Transport commands, each with one log line.
code=$(call POST /api/ctl/media/cmd "${ctl[@]}" "${json[@]}" -d "{\"Player\":\"$mpv_name\",\"ACTION\":\"playpause\"}")
expect 200 '{"ok":true}' "playpause"
grep -qF "[控制] pixel_8 媒体 \"playpause\" → mpv — 成功" "$tmp/agent.log" || fail "no playpause log line"
wait_media '.status == "Paused"' "mpv did not pause" "?player=$mpv_name"
code=$(call POST /api/ctl/media/cmd "${ctl[@]}" "${json[@]}" -d "{\"player\":\"$mpv_name\",\"action\":\"next\"}")
expect 200 '{"ok":true}' "next"
wait_media '.title == "Tone B"' "next did not reach Tone B" "?player=$mpv_name"
code=$(call POST /api/ctl/media/seek "${ctl[@]}" "${json[@]}" -d "{\"player\":\"$mpv_name\",\"positionMs\":42000}")
expect 200 '{"ok":true}' "seek"
wait_media '.positionMs >= 40000 and .positionMs <= 43000' "seek did not move the position" "?player=$mpv_name"

code=$(call POST /api/ctl/media/cmd "${ctl[@]}" "${json[@]}" -d '{"player":"bad","action":"Play"}')
expect 400 'desktop: 不支持的媒体动作: "Play"' "unknown action"
grep -qF '[控制] pixel_8 媒体 "Play" → bad — 失败: desktop: 不支持的媒体动作: "Play"' "$tmp/agent.log" || fail "no failure log line"
code=$(call POST /api/ctl/media/seek "${ctl[@]}" "${json[@]}" -d "{\"player\":\"$mpv_name\",\"positionMs\":-1}")
expect 400 "desktop: 播放位置不能为负: -1" "negative seek"
code=$(call POST /api/ctl/media/cmd "${ctl[@]}" "${json[@]}" -d '{"player":"org.mpris.MediaPlayer2.gone","action":"stop"}')
expect 400 "desktop: 当前没有 MPRIS 播放器在线: org.mpris.MediaPlayer2.gone 已经退出" "vanished player"

# The bridge: lists, activation, refusals.
code=$(call GET /api/ctl/desktop "${ctl[@]}")
[ "$code" = 200 ] && jq -e --argjson w "$windows" --argjson a "$apps" '.windows == $w and .apps == $a and .bridge' "$tmp/body" >/dev/null \
  || fail "desktop listing: $code $(cat "$tmp/body")"
code=$(call POST /api/ctl/activate "${ctl[@]}" "${json[@]}" -d '{"windowId":12,"appId":"x.desktop"}')
expect 200 '{"ok":true}' "activate window 12"
grep -qF "[控制] pixel_8 激活 窗口 12 — 成功" "$tmp/agent.log" || fail "no activation log line"
grep -q '^ActivateApp' "$tmp/bridge.log" && fail "windowId must win over appId"
code=$(call POST /api/ctl/activate "${ctl[@]}" "${json[@]}" -d '{"windowId":0}')
expect 502 "desktop: 激活窗口 0 失败（窗口可能已经关掉了）" "unknown window"
code=$(call POST /api/ctl/activate "${ctl[@]}" "${json[@]}" -d '{"appId":"org.gnome.Terminal.desktop"}')
expect 200 '{"ok":true}' "activate app"
code=$(call POST /api/ctl/activate "${ctl[@]}" "${json[@]}" -d '{"appId":"  "}')
expect 502 "desktop: desktopID 不能为空" "blank app id"
code=$(call POST /api/ctl/activate "${ctl[@]}" "${json[@]}" -d '{}')
expect 400 "要么给 windowId 要么给 appId" "neither key"
# Outside text reaches the log escaped: a line feed in an app id cannot forge a line.
code=$(call POST /api/ctl/activate "${ctl[@]}" "${json[@]}" -d '{"appId":"evil\n12:00:00 forged"}')
grep -q '^12:00:00 forged' "$tmp/agent.log" && fail "a line feed in outside text forged a log line"

# The screen lock: logind cannot be reached, the screensaver locks; without it both causes are named.
start_fake saver.log screensaver
code=$(call POST /api/ctl/lock "${ctl[@]}")
expect 200 '{"ok":true}' "lock through the screensaver"
grep -q '^Lock ' "$tmp/saver.log" || fail "the screensaver was not asked to lock"
grep -qF "[控制] pixel_8 锁屏 — 成功" "$tmp/agent.log" || fail "no lock log line"
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
code=$(call POST /api/ctl/lock "${ctl[@]}")
[ "$code" = 502 ] && grep -qF "desktop: 锁屏失败（logind: desktop: 连接系统总线失败: " "$tmp/body" && grep -qF "；gnome: " "$tmp/body" \
  || fail "lock with neither service: $code $(cat "$tmp/body")"

# --- The bus restarts: calls while it is down fail fast, the next one after it is back reconnects. ---
kill -9 "$bus_pid"
wait "$bus_pid" 2>/dev/null || true
rm -f "$tmp/bus" "$tmp/bus.addr"
t0=$(now_ms)
code=$(call GET /api/ctl/media "${ctl[@]}")
[ "$code" = 200 ] && jq -e '.player == "" and .players == []' "$tmp/body" >/dev/null || fail "media with the bus down: $code $(cat "$tmp/body")"
# A call made before the agent's connection has noticed the loss fails on the dead connection; after that,
# the reconnect is tried and fails at once while the bus is away.
for _ in $(seq 50); do
  code=$(call POST /api/ctl/media/cmd "${ctl[@]}" "${json[@]}" -d "{\"player\":\"$mpv_name\",\"action\":\"play\"}")
  [ "$code" = 400 ] || fail "command with the bus down: $code $(cat "$tmp/body")"
  grep -qF "desktop: 会话总线断线后重连失败: " "$tmp/body" && break
  sleep 0.05
done
grep -qF "desktop: 会话总线断线后重连失败: " "$tmp/body" || fail "command with the bus down: $(cat "$tmp/body")"
[ $(($(now_ms) - t0)) -lt 5000 ] || fail "calls with the bus down took $(($(now_ms) - t0)) ms"
start_bus
start_fake back.log player org.mpris.MediaPlayer2.back Playing "Back Again"
wait_media '.player == "org.mpris.MediaPlayer2.back" and .title == "Back Again"' "no reconnect after the bus restarted"
echo "media e2e ok"
