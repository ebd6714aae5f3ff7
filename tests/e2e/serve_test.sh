#!/usr/bin/env bash
# The agent serving on loopback without Mihomo: start-up log, the token-guarded metrics routes, the event
# stream over HTTP/1.1 and HTTP/2 (reconnect hint, then about four JSON frames a second for a local peer),
# and a clean stop on SIGTERM while a stream is still open.
set -eu

. "$(dirname "$0")/lib.sh"
header() { tr -d '\r' <"$tmp/hdr" | sed -n "s/^$1: //Ip" | head -n 1; }

# Checks the shape of metrics frames given one per line: every key known, in the declared order, the
# always-present keys there, and the cadence of the fast tier.
check_frames() {
  jq -e -s '
    def ordered($order; $required):
      keys_unsorted as $k
      | ($k - $order == []) and ($required - $k == [])
        and ([$order[] | select(. as $x | $k | index([$x]) != null)] == $k);
    length > 0 and all(.[];
      ordered(["ts","intervalMs","host","cpu","mem","disk","net","batt","gpu","mihomo"];
              ["ts","intervalMs","host","cpu","mem","disk","net"])
      and (has("mihomo") | not) and .intervalMs == 250
      and (.host | ordered(["name","kernel","distro","uptime","load","procs"]; ["name","kernel","uptime","load","procs"]))
      and (.host.load | length == 3)
      and (.cpu | ordered(["model","usage","cores","freq","temp"]; ["model","usage","cores"]))
      and (.mem | keys_unsorted == ["total","used","avail","cached","swapTotal","swapUsed"]) and .mem.total > 0
      and (.disk | keys_unsorted == ["mounts","readBps","writeBps"])
      and (.net | ordered(["primary","ifaces"]; ["ifaces"])))
  ' "$1" >/dev/null
}

start_agent -mihomo-config=
grep -qF "推送节奏：局域网 250ms 一帧，远端 1s 一帧" "$tmp/agent.log" || fail "no cadence line"
grep -qF "监听 https://127.0.0.1:$port（并发连接上限 64，已登记控制设备 0 台）" "$tmp/agent.log" || fail "listen line differs"
! grep -q "mihomo" "$tmp/agent.log" || fail "a Mihomo line without Mihomo"
grep -qxF "地址      : 127.0.0.1:$port" "$tmp/agent.out" || fail "no pairing block on standard output at start"
token=$(jq -r .token "$cfg/agent.json")
auth=(-H "Authorization: Bearer $token")

# The first sample is published about one second after start; until then the snapshot says so.
for _ in $(seq 100); do
  code=$(call GET /api/snapshot "${auth[@]}")
  [ "$code" = 200 ] && break
  [ "$code" = 503 ] && [ "$(cat "$tmp/body")" = "still warming up" ] || fail "snapshot while warming up: $code $(cat "$tmp/body")"
  sleep 0.1
done
[ "$code" = 200 ] || fail "no snapshot within 10 s"
[ "$(header X-Link)" = lan ] && [ "$(header Content-Type)" = application/json ] || fail "snapshot headers: $(cat "$tmp/hdr")"
[ "$(tail -c 1 "$tmp/body" | od -An -c | tr -d ' ')" = "}" ] || fail "snapshot body does not end with the JSON object"
check_frames "$tmp/body" || fail "snapshot frame shape: $(cat "$tmp/body")"

code=$(call GET /api/endpoints "${auth[@]}")
[ "$code" = 200 ] && jq -e --argjson p "$port" '.port == $p and (.addrs == null or (.addrs | length <= 8))' "$tmp/body" >/dev/null ||
  fail "endpoints: $code $(cat "$tmp/body")"

# Credentials and routing: the token comes from the header (with or without "Bearer ") or, only when the
# header is empty, from the query; every refusal looks like an unknown path.
while read -r method path hdrval want; do
  hdrargs=()
  if [ "$hdrval" != - ]; then
    hdrval=${hdrval//_/ }
    hdrargs=(-H "Authorization: ${hdrval//TOKEN/$token}")
  fi
  code=$(call "$method" "${path//TOKEN/$token}" "${hdrargs[@]}")
  [ "$code" = "$want" ] || fail "$method $path with '$hdrval': status $code, want $want"
  if [ "$want" = 404 ]; then
    printf '404 page not found\n' | cmp -s - "$tmp/body" || fail "$method $path: 404 body '$(cat "$tmp/body")'"
  fi
done <<'EOF_CASES'
GET /api/endpoints TOKEN 200
GET /api/endpoints Bearer_TOKEN 200
GET /api/endpoints?token=TOKEN - 200
GET /api/endpoints - 404
GET /api/endpoints?token=TOKEN Bearer_wrong 404
GET /api/snapshot Bearer_wrong 404
GET /api/streams Bearer_TOKEN 404
POST /api/stream Bearer_TOKEN 405
EOF_CASES
grep -qF "认证失败 #1 来自 127.0.0.1 /api/endpoints" "$tmp/agent.log" || fail "no log line for the first failed token"
grep -qF "认证失败 #3 来自 127.0.0.1 /api/snapshot" "$tmp/agent.log" || fail "failures from one address are not counted up"

# The stream on both protocols: headers, the 13-byte reconnect hint, then events of one JSON frame each at
# the fast cadence for a loopback peer. The stream is read until ten frames came (or 20 s passed), so a busy
# machine slows the test rather than failing it.
for proto in --http1.1 --http2; do
  rm -f "$tmp/hdr" "$tmp/stream"
  curl -sk -N "$proto" --max-time 20 -D "$tmp/hdr" -o "$tmp/stream" "${auth[@]}" "$base/api/stream" &
  stream_pid=$!
  pids+=("$stream_pid")
  for _ in $(seq 200); do
    [ "$(grep -c '^data: ' "$tmp/stream" 2>/dev/null)" -ge 10 ] && break
    kill -0 "$stream_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$stream_pid" 2>/dev/null || fail "$proto stream ended by itself or failed"
  kill "$stream_pid"
  wait "$stream_pid" || true
  want_ver=$([ "$proto" = --http2 ] && echo "HTTP/2 200" || echo "HTTP/1.1 200")
  head -n 1 "$tmp/hdr" | grep -qF "$want_ver" || fail "$proto stream status line: $(head -n 1 "$tmp/hdr")"
  [ "$(header Content-Type)" = text/event-stream ] && [ "$(header Cache-Control)" = no-store ] &&
    [ "$(header X-Link)" = lan ] || fail "$proto stream headers: $(cat "$tmp/hdr")"
  printf 'retry: 2000\n\n' | cmp -s - <(head -c 13 "$tmp/stream") || fail "$proto stream does not open with the reconnect hint"
  # After the hint: "data: <frame>" lines, each followed by a blank line, and nothing else (the last event
  # may be cut by the kill).
  sed -n 's/^data: //p' "$tmp/stream" | head -n 10 >"$tmp/frames"
  n=$(wc -l <"$tmp/frames")
  [ "$n" -eq 10 ] || fail "$proto stream: $n frames in 20 s, want 10"
  tail -c +14 "$tmp/stream" | head -n 20 | awk 'NR % 2 == 1 && !/^data: \{/ || NR % 2 == 0 && $0 != "" { bad = 1 } END { exit bad }' ||
    fail "$proto stream holds something other than events: $(head -c 400 "$tmp/stream")"
  check_frames "$tmp/frames" || fail "$proto stream frame shape: $(head -n 1 "$tmp/frames")"
  # Sample times rise by the fast cadence: ticks fall on multiples of 250 ms, so no gap is shorter than
  # about that, and a late tick only makes one gap longer; most gaps are one period. The first frame is the
  # latest sample, which may be older.
  gaps=$(jq -s '[.[].ts] | [range(2; length) as $i | .[$i] - .[$i - 1]]' "$tmp/frames")
  jq -e 'min >= 200 and ([.[] | select(. <= 300)] | length) >= (length / 2)' <<<"$gaps" >/dev/null ||
    fail "$proto frame gaps $gaps ms, want about 250"
  jq -e 'all(.[]; .intervalMs == 250)' -s "$tmp/frames" >/dev/null || fail "$proto frames do not carry the fast cadence"
done
grep -qE "指标流已连接: 127\.0\.0\.1:[0-9]+（局域网，250ms 一帧）" "$tmp/agent.log" || fail "no stream log line"

# SIGTERM with a stream open: a graceful stop that takes the stream with it.
stop_with_stream TERM
echo "PASS serve (stopped in $took ms)"
