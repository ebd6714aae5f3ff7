# Shared helpers of the end-to-end scripts: a temp dir, the processes a script starts (stopped by their
# own ids on exit), failure reporting with the agent's log, and starting the agent on a free port.
# Sourced by each *_test.sh after `set -eu`; expects AGENT in the environment.

tmp=$(mktemp -d)
pids=()
# Prints the state letter of process $1 when it is a child of this shell, so that an id reused by an
# unrelated process is never signalled; fails otherwise.
child_state() {
  local f
  f=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) && [ "$(echo "$f" | cut -d' ' -f2)" = "$$" ] && echo "${f%% *}"
}
# Stops every started process still running (SIGTERM, up to 5 s, then SIGKILL) and removes the temp dir.
cleanup() {
  local p s
  # A process may end by itself between the check and the signal (mpv when its bus goes away): a failed
  # kill must not become the script's status under set -e.
  for p in "${pids[@]}"; do child_state "$p" >/dev/null && { kill "$p" 2>/dev/null || true; }; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do s=$(child_state "$p") && [ "$s" != Z ] || break; sleep 0.1; done
    s=$(child_state "$p") && [ "$s" != Z ] && { kill -9 "$p" 2>/dev/null || true; }
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/agent.log" ] && { echo "--- agent log:" >&2; tail -n 40 "$tmp/agent.log" >&2; }
  exit 1
}

# Starts the agent on a random loopback port, retrying when the port is taken, and waits for its listen
# line. Sets port, base and agent_pid.
cfg="$tmp/cfg"
start_agent() {
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))
    "$AGENT" -config "$cfg" -addr "127.0.0.1:$port" "$@" >"$tmp/agent.out" 2>"$tmp/agent.log" &
    agent_pid=$!
    pids+=("$agent_pid")
    for _ in $(seq 200); do
      grep -qF "监听 https://127.0.0.1:$port" "$tmp/agent.log" && { base="https://127.0.0.1:$port"; return 0; }
      kill -0 "$agent_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$agent_pid" 2>/dev/null && fail "no listen line within 20 s"
    grep -qF "监听失败" "$tmp/agent.log" || fail "agent ended before listening"
  done
  fail "no free port after 5 tries"
}

# call METHOD PATH [curl options]: prints the status code; the body lands in $tmp/body, headers in $tmp/hdr.
call() {
  local m=$1 p=$2
  shift 2
  curl -sk --max-time 10 -X "$m" -D "$tmp/hdr" -o "$tmp/body" -w '%{http_code}' "$@" "$base$p" || true
}
expect() {  # status text what: the last reply was `status` with body `text` and a newline
  [ "$code" = "$1" ] && printf '%s\n' "$2" | cmp -s - "$tmp/body" || fail "$3: got $code '$(cat "$tmp/body")', want $1 '$2'"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# stop_with_stream SIGNAL: with a stream open (auth in "${auth[@]}"), sends SIGNAL to the agent, which must
# end with status 0 within the 3 s grace (plus slack) and take the stream's connection with it. Sets took
# (milliseconds to stop).
stop_with_stream() {
  local sig=$1 curl_pid rc
  curl -sk -N --max-time 30 -o "$tmp/open" "${auth[@]}" "$base/api/stream" &
  curl_pid=$!
  pids+=("$curl_pid")
  for _ in $(seq 100); do grep -q '^data: ' "$tmp/open" 2>/dev/null && break; sleep 0.1; done
  grep -q '^data: ' "$tmp/open" || fail "the open stream got no frame"
  t0=$(now_ms)
  kill "-$sig" "$agent_pid"
  for _ in $(seq 60); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$agent_pid" 2>/dev/null && fail "agent still running 6 s after SIG$sig"
  took=$(($(now_ms) - t0))
  rc=0
  wait "$agent_pid" || rc=$?
  [ "$rc" = 0 ] || fail "agent ended with status $rc after SIG$sig"
  [ "$took" -le 4500 ] || fail "agent took $took ms to stop after SIG$sig"
  for _ in $(seq 50); do kill -0 "$curl_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$curl_pid" 2>/dev/null && fail "the stream stayed open after the agent ended"
  return 0
}

# A control device enrolled by hand, as an operator may do: its certificate dropped into the clients
# directory of the agent's configuration. Sets ctl to the curl options that present it.
enroll_by_hand() {
  mkdir -p -m 700 "$cfg" "$cfg/clients"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pixel_8 -days 2 \
    -keyout "$tmp/phone.key" -out "$cfg/clients/pixel_8.pem" 2>/dev/null || fail "openssl could not make a client certificate"
  ctl=(--cert "$cfg/clients/pixel_8.pem" --key "$tmp/phone.key")
}
