#!/usr/bin/env bash
# The agent against a fake Mihomo controller on loopback: the summary rides on every metrics frame, and an
# enrolled client reads a group, switches its member, changes the mode and runs a delay test, with each
# change showing in the frames at once and reaching the controller as the controller expects it.
set -eu
. "$(dirname "$0")/lib.sh"
# wait_snapshot JQ-FILTER WHAT: polls the snapshot for up to 10 s until the filter holds.
wait_snapshot() {
  local t0
  t0=$(now_ms)
  while [ $(($(now_ms) - t0)) -lt 10000 ]; do
    code=$(call GET /api/snapshot "${auth[@]}")
    [ "$code" = 200 ] && jq -e "$1" "$tmp/body" >/dev/null && return 0
    sleep 0.05
  done
  fail "$2 not in the snapshot within 10 s: $(jq -c .mihomo "$tmp/body" 2>/dev/null)"
}

# wait_fake REGEX WHAT: waits up to 10 s for the fake controller to report a request line matching REGEX.
wait_fake() {
  for _ in $(seq 200); do grep -qE "$1" "$tmp/fake.log" && return 0; sleep 0.05; done
  fail "the controller did not get $2: $(tail -n +2 "$tmp/fake.log" | grep -v '^GET /\(configs\|proxies\|connections\|traffic\) ' | tail -n 5)"
}

"$FAKE_MIHOMO" s3cret >"$tmp/fake.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/fake.log" ] && break; sleep 0.1; done
api=$(head -n 1 "$tmp/fake.log")
[[ $api == http://127.0.0.1:* ]] || fail "fake controller did not print its address: '$api'"

# A device enrolled by hand: the operator may drop a certificate into the clients directory.
enroll_by_hand

start_agent -mihomo-config= -mihomo-api "$api" -mihomo-secret s3cret
grep -qF "已接上 mihomo 控制口" "$tmp/agent.log" || fail "no Mihomo line"
grep -qF "已登记控制设备 1 台" "$tmp/agent.log" || fail "the hand-enrolled device is not counted"
token=$(jq -r .token "$cfg/agent.json")
auth=(-H "Authorization: Bearer $token")

# The whole summary, in key order: GLOBAL and the relay group are left out, Selector groups come first.
summary='{"mode":"rule","groups":[{"name":"Proxy","type":"Selector","now":"HK 01","n":3},{"name":"Auto","type":"URLTest","now":"HK 01","n":2}],"conns":2,"upBps":100,"downBps":200,"upTotal":1000,"downTotal":2000}'
for _ in $(seq 150); do
  code=$(call GET /api/snapshot "${auth[@]}")
  [ "$code" = 200 ] && [ "$(jq -c .mihomo "$tmp/body")" = "$summary" ] && break
  sleep 0.1
done
[ "$(jq -c .mihomo "$tmp/body")" = "$summary" ] || fail "snapshot summary within 15 s: $(cat "$tmp/body")"

# A stream kept open through the changes below: every frame carries the summary.
curl -sk -N --max-time 60 -o "$tmp/stream" "${auth[@]}" "$base/api/stream" &
pids+=($!)

code=$(call GET "/api/ctl/mihomo/group?name=Proxy" "${ctl[@]}")
expect 200 '{"name":"Proxy","type":"Selector","now":"HK 01","nodes":[{"name":"HK 01","type":"Shadowsocks","delay":120},{"name":"JP 01","type":"Vmess","delay":0},{"name":"Auto","type":"URLTest","delay":0}]}' "group Proxy"
code=$(call GET "/api/ctl/mihomo/group?name=Nope" "${ctl[@]}")
expect 502 "没有这个组: Nope" "unknown group"

# Switching a member: lower-case body keys work, the controller gets the PUT, and the change shows at once
# (the regular poll would take up to 5 s).
code=$(call POST /api/ctl/mihomo/select "${ctl[@]}" --data-binary '{"group":"Proxy","node":"JP 01"}')
expect 200 '{"ok":true}' "select JP 01"
wait_snapshot '.mihomo.groups[0] == {"name":"Proxy","type":"Selector","now":"JP 01","n":3}' "the new member"
wait_fake '^PUT /proxies/Proxy \{"name":"JP 01"\}$' "the switch"
grep -qF '[控制] pixel_8 把 "Proxy" 切到 "JP 01" — 成功' "$tmp/agent.log" || fail "no select log line"
code=$(call GET "/api/ctl/mihomo/group?name=Proxy" "${ctl[@]}")
[ "$code" = 200 ] && jq -e '.now == "JP 01"' "$tmp/body" >/dev/null || fail "group after the switch: $(cat "$tmp/body")"

# A switch the controller refuses comes back as 502 with its reply.
refusal='mihomo 返回 400 Bad Request: {"message":"Selector update error: proxy not exist"}'
code=$(call POST /api/ctl/mihomo/select "${ctl[@]}" --data-binary '{"Group":"Proxy","Node":"Nope"}')
expect 502 "$refusal" "select of a non-member"
grep -qF "[控制] pixel_8 把 \"Proxy\" 切到 \"Nope\" — 失败: $refusal" "$tmp/agent.log" || fail "no log line for the refused switch"

# Modes: an unsupported spelling never reaches the controller; a valid one does and shows at once.
code=$(call POST /api/ctl/mihomo/mode "${ctl[@]}" --data-binary '{"Mode":"Rule"}')
expect 400 "不支持的模式: Rule" "mode Rule"
grep -qF '[控制] pixel_8 把 mihomo 模式切到 "Rule" — 失败: 不支持的模式: Rule' "$tmp/agent.log" || fail "no log line for mode Rule"
# A client's text cannot forge a log line: a refused mode holding a line feed (the JSON escape below) and
# a fake time stamp is logged as one line, with the line feed escaped in both places it shows.
forged='x\n12:00:00 已登记控制设备 evil 来自 127.0.0.1（当前共 9 台）'
code=$(call POST /api/ctl/mihomo/mode "${ctl[@]}" --data-binary "{\"Mode\":\"$forged\"}")
[ "$code" = 400 ] || fail "forged mode: status $code, want 400"
grep -qF "[控制] pixel_8 把 mihomo 模式切到 \"$forged\" — 失败: 不支持的模式: $forged" "$tmp/agent.log" ||
  fail "the forged mode is not logged as one line"
! grep -q '^12:00:00 已登记控制设备 evil' "$tmp/agent.log" || fail "a client forged a log line"
code=$(call POST /api/ctl/mihomo/mode "${ctl[@]}" --data-binary '{"mode":"global"}')
expect 200 '{"ok":true}' "mode global"
wait_snapshot '.mihomo.mode == "global"' "mode global"
wait_fake '^PATCH /configs \{"mode":"global"\}$' "the mode change"
[ "$(grep -c '^PATCH ' "$tmp/fake.log")" = 1 ] || fail "an unsupported mode reached the controller"
grep -qF '[控制] pixel_8 把 mihomo 模式切到 "global" — 成功' "$tmp/agent.log" || fail "no log line for mode global"

# The delay test: members without a result are left out, as the controller does.
code=$(call POST /api/ctl/mihomo/test "${ctl[@]}" --data-binary '{"Group":"Proxy"}')
expect 200 '{"HK 01":120}' "delay test"
wait_fake '^GET /group/Proxy/delay\?timeout=5000&url=[^ ]+ $' "the delay test"
grep -qF '[控制] pixel_8 对 "Proxy" 发起测速 — 成功' "$tmp/agent.log" || fail "no log line for the delay test"

# Every frame of the open stream carried the summary, and the stream saw both changes.
sed -n 's/^data: //p' "$tmp/stream" >"$tmp/frames"
[ "$(wc -l <"$tmp/frames")" -ge 3 ] || fail "the open stream got too few frames"
jq -e -s 'all(.[]; .mihomo.upTotal == 1000 and (.mihomo | keys_unsorted) ==
  ["mode","groups","conns","upBps","downBps","upTotal","downTotal"])' "$tmp/frames" >/dev/null ||
  fail "a frame without the full summary: $(jq -c .mihomo "$tmp/frames" | sort | uniq -c)"
jq -e -s 'any(.[]; .mihomo.groups[0].now == "JP 01") and any(.[]; .mihomo.mode == "global")' "$tmp/frames" >/dev/null ||
  fail "the stream never showed the changes"

# The controller client is a module loaded with the first client. An agent without it beside itself (nor
# in ../lib/tarvik-agent) says so for Mihomo alone and serves everything else; the agent itself does not
# link libcurl.
! ldd "$AGENT" | grep -q libcurl || fail "the agent links libcurl: $(ldd "$AGENT" | grep libcurl)"
kill "$agent_pid"
wait "$agent_pid" || true
mkdir -p "$tmp/bare/bin"
cp "$AGENT" "$tmp/bare/bin/tarvik-agent"
AGENT="$tmp/bare/bin/tarvik-agent" start_agent -mihomo-config= -mihomo-api "$api" -mihomo-secret s3cret
grep -qF "mihomo 不可用（找不到模块 tarvik-httpc.so（找过 $tmp/bare/bin/tarvik-httpc.so 和 $tmp/bare/lib/tarvik-agent/tarvik-httpc.so））" \
  "$tmp/agent.log" || fail "no line for the missing module"
! grep -qF "已接上 mihomo 控制口" "$tmp/agent.log" || fail "Mihomo claimed without its module"
wait_snapshot 'has("mihomo") | not' "a snapshot without Mihomo"
code=$(call POST /api/ctl/mihomo/mode "${ctl[@]}" --data-binary '{"mode":"rule"}')
expect 503 "本机没有 mihomo" "mode change without the module"
echo "PASS mihomo"
