#!/usr/bin/env bash
# Signals and standard error: a SIGPIPE from outside and a standard error whose reader has gone do not
# end the agent; SIGHUP stops it the way SIGTERM does, with status 0 within the shutdown grace.
set -eu
. "$(dirname "$0")/lib.sh"

start_agent -mihomo-config=
token=$(jq -r .token "$cfg/agent.json")
auth=(-H "Authorization: Bearer $token")

kill -PIPE "$agent_pid"
sleep 0.3
kill -0 "$agent_pid" 2>/dev/null || fail "a SIGPIPE from outside ended the agent"
code=$(call GET /api/endpoints "${auth[@]}")
[ "$code" = 200 ] || fail "not serving after SIGPIPE: status $code"

# SIGHUP with a stream open: the same graceful stop as SIGTERM.
stop_with_stream HUP

# Standard error on a pipe whose reader leaves after the listen line: the next log line meets a closed
# pipe, and the agent must go on serving. Retried on another port when the port is taken.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 12000))
  rm -f "$tmp/stderr.fifo"
  mkfifo "$tmp/stderr.fifo"
  grep -m 1 -e "监听 https://" -e "监听失败" <"$tmp/stderr.fifo" >"$tmp/first.log" &
  reader=$!
  "$AGENT" -config "$cfg" -addr "127.0.0.1:$port" -mihomo-config= >/dev/null 2>"$tmp/stderr.fifo" &
  agent_pid=$!
  pids+=("$agent_pid")
  wait "$reader" || true
  grep -qF "监听 https://127.0.0.1:$port" "$tmp/first.log" && break
  wait "$agent_pid" || true
  agent_pid=
done
[ -n "$agent_pid" ] || fail "no free port after 5 tries"
base="https://127.0.0.1:$port"
# Each rejected token logs a line ("认证失败 …").
for attempt in 1 2; do
  code=$(call GET /api/endpoints -H "Authorization: Bearer wrong")
  [ "$code" = 404 ] || fail "rejected token $attempt with no reader on standard error: status $code"
done
kill -0 "$agent_pid" 2>/dev/null || fail "a log line to a standard error nobody reads ended the agent"
code=$(call GET /api/endpoints "${auth[@]}")
[ "$code" = 200 ] || fail "not serving after logging to a closed standard error: status $code"
echo "PASS signals"
