#!/usr/bin/env bash
# Enrollment of a control client across the two processes: -pair-control opens the one-shot window, the
# serving agent takes the phone's certificate, the control guard admits exactly that certificate until its
# file is deleted, and a used window stays closed.
set -eu

. "$(dirname "$0")/lib.sh"
enroll_body() {  # code device: the enrollment request with the phone's certificate
  jq -n --arg code "$1" --arg device "$2" --rawfile cert "$tmp/phone.pem" '{code: $code, device: $device, cert: $cert}' >"$tmp/req.json"
}
log_count() { grep -cF "$1" "$tmp/agent.log" || true; }

# The window is opened by a separate, print-only run.
rc=0
timeout 20 "$AGENT" -pair-control -config "$cfg" >"$tmp/window.out" 2>"$tmp/window.err" || rc=$?
[ "$rc" = 0 ] || fail "-pair-control: status $rc; stderr: $(cat "$tmp/window.err")"
grep -qxF "=== 控制通道注册窗口 ===" "$tmp/window.out" || fail "no enrollment block: $(cat "$tmp/window.out")"
! grep -qF "=== 配对信息 ===" "$tmp/window.out" || fail "-pair-control printed the pairing block"
grep -qE '^有效期至  : [0-2][0-9]:[0-5][0-9]:[0-5][0-9]（5m0s 后关闭）$' "$tmp/window.out" || fail "no closing-time line"
enroll_code=$(sed -n 's/^注册码    : //p' "$tmp/window.out")
[[ $enroll_code =~ ^[0-9ABCDEFGHJKMNPQRSTVWXYZ]{8}$ ]] || fail "enrollment code '$enroll_code'"
[ "$(stat -c %a "$cfg/enroll.json")" = 600 ] || fail "enroll.json mode $(stat -c %a "$cfg/enroll.json")"
jq -e --arg c "$enroll_code" --argjson now "$(date +%s)" '.code == $c and (.expires - $now | . >= 290 and . <= 301)' \
  "$cfg/enroll.json" >/dev/null || fail "enroll.json: $(cat "$cfg/enroll.json")"

start_agent -mihomo-config=
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pixel_8 -days 2 \
  -keyout "$tmp/phone.key" -out "$tmp/phone.pem" 2>/dev/null || fail "openssl could not make a client certificate"
ctl=(--cert "$tmp/phone.pem" --key "$tmp/phone.key")
group=/api/ctl/mihomo/group?name=x
rejected="控制请求被拒（无有效客户端证书） 来自 127.0.0.1 /api/ctl/mihomo/group"

code=$(call GET "$group" "${ctl[@]}")
expect 404 "404 page not found" "control route with a certificate not yet enrolled"

# A wrong code is refused like an unknown path and leaves the window open.
enroll_body WRONG123 pixel_8
code=$(call POST /api/enroll --data-binary @"$tmp/req.json")
expect 404 "404 page not found" "enrollment with a wrong code"
grep -qF '注册失败（注册码不对） 来自 127.0.0.1 设备 "pixel_8"' "$tmp/agent.log" || fail "no log line for the wrong code"
[ -e "$cfg/enroll.json" ] || fail "a wrong code closed the window"

enroll_body "$enroll_code" pixel_8
code=$(call POST /api/enroll --data-binary @"$tmp/req.json")
expect 200 '{"ok":true}' "enrollment"
grep -qF '已登记控制设备 "pixel_8" 来自 127.0.0.1（当前共 1 台）' "$tmp/agent.log" || fail "no enrollment log line"
cmp -s "$tmp/phone.pem" "$cfg/clients/pixel_8.pem" || fail "clients/pixel_8.pem does not hold the submitted certificate"
[ "$(stat -c %a "$cfg/clients/pixel_8.pem")" = 600 ] && [ "$(stat -c %a "$cfg/clients")" = 700 ] ||
  fail "client file or directory modes: $(stat -c '%n %a' "$cfg/clients" "$cfg/clients/pixel_8.pem")"
[ ! -e "$cfg/enroll.json" ] || fail "the window file outlived the enrollment"

# The enrolled certificate passes the guard on both protocols; the handlers answer for an agent without
# Mihomo (the POST routes read their body first).
for proto in --http1.1 --http2; do
  while IFS='|' read -r method path body want text; do
    args=("$proto" "${ctl[@]}")
    [ -n "$body" ] && args+=(--data-binary "$body")
    code=$(call "$method" "$path" "${args[@]}")
    expect "$want" "$text" "$proto $method $path $body"
  done <<'EOF_CASES'
GET|/api/ctl/mihomo/group?name=x||503|本机没有 mihomo
POST|/api/ctl/mihomo/select|{"group":"g","node":"n"}|503|本机没有 mihomo
POST|/api/ctl/mihomo/test|{"Group":"g"}|503|本机没有 mihomo
POST|/api/ctl/mihomo/mode|{"Mode":|400|请求体不合法
EOF_CASES
done
! grep -qF "[控制]" "$tmp/agent.log" || fail "a control line was logged without Mihomo"

# Without a certificate the route looks like an unknown path, and the refusal is logged.
code=$(call GET /api/ctl/nope)
expect 404 "404 page not found" "unknown control path"
code=$(call GET "$group")
expect 404 "404 page not found" "control route without a certificate"
[ "$(log_count "$rejected")" = 2 ] || fail "want one rejection line per refused request (before enrollment, without a certificate)"

# The window is one-shot.
enroll_body "$enroll_code" pixel_9
code=$(call POST /api/enroll --data-binary @"$tmp/req.json")
expect 404 "404 page not found" "second enrollment with the same code"
grep -qF '注册失败（当前没有开着的注册窗口） 来自 127.0.0.1 设备 "pixel_9"' "$tmp/agent.log" || fail "no closed-window log line"
[ ! -e "$cfg/clients/pixel_9.pem" ] || fail "a closed window stored a certificate"

# Deleting the device's file revokes it at the very next request.
rm "$cfg/clients/pixel_8.pem"
code=$(call GET "$group" "${ctl[@]}")
expect 404 "404 page not found" "control route after revocation"
[ "$(log_count "$rejected")" = 3 ] || fail "the revoked request was not logged as rejected"

# SIGINT stops the agent with status 0.
kill -INT "$agent_pid"
for _ in $(seq 60); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null && fail "agent still running 6 s after SIGINT"
rc=0
wait "$agent_pid" || rc=$?
[ "$rc" = 0 ] || fail "agent ended with status $rc after SIGINT"
echo "PASS enroll"
