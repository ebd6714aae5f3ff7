#!/bin/sh
# The lean table: what the agent costs next to the servers people would otherwise run, each row a ratio
# measured in this one run on loopback, with the budget it is held to:
#   - one LAN stream (4 frames/s): whole-process CPU against prometheus-node-exporter scraped at 4 Hz with
#     the collectors that cover the same ground (the stream_cost.sh set), both loaded at once and measured
#     over the same windows;
#   - resident memory with that one stream (no Mihomo, no desktop bus), against node_exporter's;
#   - memory added per extra stream, from 1 to 64 streams, against nginx's per extra idle kept-alive TLS
#     connection;
#   - cold start, from exec until the port accepts, against nginx with the same certificate;
#   - CPU per /api/snapshot request against nginx serving the same bytes as a file (h2load, TLS 1.3, P-256,
#     HTTP/2 and HTTP/1.1, 16 and 64 clients), as in snapshot_vs_nginx.sh but counting the servers' CPU
#     time (every thread and worker process) instead of requests per second.
# CPU time is the scheduler's run time of every thread (/proc/PID/task/*/schedstat). Figures are medians
# of ROUNDS rounds that alternate between the two servers, so other load on the machine favours neither.
# Not a test: figures only. Every process it starts is stopped by its id.
# Usage: bench/lean_table.sh [agent-binary] [rounds]
#   environment: WINDOW (seconds per CPU window of the stream rows, default 10), REQUESTS (per h2load run,
#   default 20000)
set -eu
AGENT="${1:-build/tarvik-agent}"
ROUNDS="${2:-5}"
WINDOW="${WINDOW:-10}"
REQUESTS="${REQUESTS:-20000}"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
. "$HERE/nginx_lib.sh"
need_tools h2load openssl curl python3 prometheus-node-exporter
# The loads and peers started below, stopped before the two servers of nginx_lib.sh.
EXTRA=""
lean_cleanup() {
  for p in $EXTRA; do kill "$p" 2>/dev/null || true; done
  nginx_cleanup
}
trap lean_cleanup EXIT

BASE=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
AGENT_PORT=$BASE NGINX_PORT=$((BASE + 1)) NODE_PORT=$((BASE + 2)) COLD_PORT=$((BASE + 3))
# No desktop: the agent finds no session bus. (env execs the agent, so $! is the agent's own id.)
NODESK="env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR"

# cpu_ns PID...: run time of every thread of the processes, in nanoseconds.
cpu_ns() {
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
# rss_kib PID...: resident memory of the processes together.
rss_kib() {
  for p in "$@"; do cat /proc/"$p"/status; done | awk '/^VmRSS:/ { s += $2 } END { print s }'
}
nginx_pids() { echo "$NGINX_PID" $(cat /proc/"$NGINX_PID"/task/*/children 2>/dev/null); }
# median FILE: the median of the numbers in FILE, one a line.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { m = (NR + 1) / 2; print (v[int(m)] + v[int(m + 0.5)]) / 2 }'; }
# wait_line FILE TEXT: up to 20 s for TEXT to show in FILE.
wait_line() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no \"$2\" in $1: $(tail -n 5 "$1")" >&2
  exit 1
}

ROWS="$WORK/rows"
: >"$ROWS"
# row LABEL AGENT-FIGURE PEER-FIGURE RATIO TARGET VERDICT
row() { printf '%s|%s|%s|%s|%s|%s\n' "$@" >>"$ROWS"; }
# verdict VALUE OP LIMIT: "ok" when VALUE OP LIMIT holds (OP: le or ge), else "over".
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "le") ? v <= l : v >= l; print ok ? "ok" : "MISSED" }'; }

# --- The servers --------------------------------------------------------------------------------------
$NODESK "$AGENT" -config "$WORK/conf" -pair >/dev/null 2>&1
TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$WORK/conf/agent.json")
AUTH="Authorization: Bearer $TOKEN"
$NODESK "$AGENT" -config "$WORK/conf" -mihomo-config= -addr "127.0.0.1:$AGENT_PORT" -max-conns 256 \
  >"$WORK/agent.out" 2>"$WORK/agent.err" &
OURS_PID=$!
wait_line "$WORK/agent.err" "监听"
for _ in $(seq 100); do
  curl -sfk -H "$AUTH" "https://127.0.0.1:$AGENT_PORT/api/snapshot" -o "$WORK/snapshot.json" && break
  sleep 0.1
done
[ -s "$WORK/snapshot.json" ] || { echo "no snapshot" >&2; exit 1; }
mkdir -p "$WORK/www/api"
cp "$WORK/snapshot.json" "$WORK/www/api/snapshot"
chmod -R a+rX "$WORK/www" && chmod a+x "$WORK"
start_nginx "$NGINX_PORT" "$WORK/conf/cert.pem" "$WORK/conf/key.pem" "root $WORK/www; default_type application/json;"

# --- One stream against node_exporter at 4 Hz ---------------------------------------------------------
prometheus-node-exporter --web.listen-address="127.0.0.1:$NODE_PORT" --collector.disable-defaults \
  --collector.cpu --collector.cpufreq --collector.meminfo --collector.diskstats --collector.filesystem \
  --collector.netdev --collector.loadavg --collector.uname --collector.hwmon --collector.powersupplyclass \
  --collector.os >"$WORK/node.log" 2>&1 &
NODE_PID=$!
EXTRA="$EXTRA $NODE_PID"
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$NODE_PORT/metrics" && break; sleep 0.1; done
curl -sNk -H "$AUTH" "https://127.0.0.1:$AGENT_PORT/api/stream" >"$WORK/stream.out" &
EXTRA="$EXTRA $!"
python3 "$HERE/lean_clients.py" scrape "http://127.0.0.1:$NODE_PORT/metrics" 4 &
EXTRA="$EXTRA $!"
sleep 3
frames0=$(grep -c '^data: ' "$WORK/stream.out" || true)
: >"$WORK/cpu.agent"
: >"$WORK/cpu.node"
r=0
while [ "$r" -lt "$ROUNDS" ]; do
  a0=$(cpu_ns "$OURS_PID") n0=$(cpu_ns "$NODE_PID") s0=$(date +%s.%N)
  sleep "$WINDOW"
  a1=$(cpu_ns "$OURS_PID") n1=$(cpu_ns "$NODE_PID") s1=$(date +%s.%N)
  awk -v a="$a0" -v b="$a1" -v s="$s0" -v e="$s1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 / (e - s) * 100 }' >>"$WORK/cpu.agent"
  awk -v a="$n0" -v b="$n1" -v s="$s0" -v e="$s1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 / (e - s) * 100 }' >>"$WORK/cpu.node"
  r=$((r + 1))
done
frames=$(($(grep -c '^data: ' "$WORK/stream.out" || true) - frames0))
fps=$(awk -v f="$frames" -v t="$((ROUNDS * WINDOW))" 'BEGIN { printf "%.2f", f / t }')
a=$(median "$WORK/cpu.agent") n=$(median "$WORK/cpu.node")
ratio=$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.1f", n / a }')
row "one LAN stream ($fps frames/s), CPU of a core" "$a %" "node_exporter at 4 Hz $n %" "${ratio}× less" \
  "≥ 8× less" "$(verdict "$ratio" ge 8)"
rss1=$(rss_kib "$OURS_PID") nrss=$(rss_kib "$NODE_PID")
mib=$(awk -v k="$rss1" 'BEGIN { printf "%.1f", k / 1024 }')
ratio=$(awk -v a="$rss1" -v n="$nrss" 'BEGIN { printf "%.2f", a / n }')
row "RSS with one stream" "$mib MiB" "node_exporter $(awk -v k="$nrss" 'BEGIN { printf "%.1f", k / 1024 }') MiB" \
  "${ratio}×" "≤ 10 MiB" "$(verdict "$mib" le 10)"

# --- Memory per extra stream --------------------------------------------------------------------------
python3 "$HERE/lean_clients.py" hold "$AGENT_PORT" 63 /api/stream "$AUTH" >"$WORK/hold.agent" &
EXTRA="$EXTRA $!"
wait_line "$WORK/hold.agent" ready
sleep 3
rss64=$(rss_kib "$OURS_PID")
python3 "$HERE/lean_clients.py" hold "$NGINX_PORT" 1 /api/snapshot >"$WORK/hold.nginx1" &
HOLD1=$!
EXTRA="$EXTRA $HOLD1"
wait_line "$WORK/hold.nginx1" ready
sleep 1
nrss1=$(rss_kib $(nginx_pids))
python3 "$HERE/lean_clients.py" hold "$NGINX_PORT" 63 /api/snapshot >"$WORK/hold.nginx63" &
EXTRA="$EXTRA $!"
wait_line "$WORK/hold.nginx63" ready
sleep 1
nrss64=$(rss_kib $(nginx_pids))
a=$(awk -v a="$rss1" -v b="$rss64" 'BEGIN { printf "%.1f", (b - a) / 63 }')
n=$(awk -v a="$nrss1" -v b="$nrss64" 'BEGIN { printf "%.1f", (b - a) / 63 }')
ratio=$(awk -v a="$a" -v n="$n" 'BEGIN { if (n > 0) printf "%.1f", a / n; else print "-" }')
row "RSS per extra stream, 1 → 64 streams" "$a KiB" "nginx $n KiB per idle TLS conn" "${ratio}×" "≤ 16 KiB" \
  "$(verdict "$a" le 16)"

# The streams and the idle connections go before the request load.
for p in $EXTRA; do kill "$p" 2>/dev/null || true; done
EXTRA=""
sleep 1

# --- Cold start ---------------------------------------------------------------------------------------
# A second nginx configuration on its own port and pid file, started and stopped each round.
sed -e "s/127.0.0.1:$NGINX_PORT/127.0.0.1:$COLD_PORT/" -e "s|$WORK/nginx.pid|$WORK/cold.pid|" \
  "$WORK/nginx.conf" >"$WORK/cold.conf"
: >"$WORK/cold.agent"
: >"$WORK/cold.nginx"
r=0
while [ "$r" -lt "$ROUNDS" ]; do
  $NODESK python3 "$HERE/start_time.py" --port "$COLD_PORT" -- \
    "$AGENT" -config "$WORK/conf" -mihomo-config= -addr "127.0.0.1:$COLD_PORT" |
    sed -n 's/.*port_ms=\([0-9.]*\).*/\1/p' >>"$WORK/cold.agent"
  python3 "$HERE/start_time.py" --port "$COLD_PORT" -- "$NGINX" -p "$WORK" -e "$WORK/cold.log" -c "$WORK/cold.conf" |
    sed -n 's/.*port_ms=\([0-9.]*\).*/\1/p' >>"$WORK/cold.nginx"
  r=$((r + 1))
done
a=$(median "$WORK/cold.agent") n=$(median "$WORK/cold.nginx")
ratio=$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.2f", a / n }')
row "cold start, exec to port open" "$a ms" "nginx $n ms" "${ratio}×" "≤ 1.0×" "$(verdict "$ratio" le 1.0)"

# --- CPU per /api/snapshot request --------------------------------------------------------------------
# snap NAME PORT CLIENTS [h2load options]: one h2load run of REQUESTS requests; appends the server's µs of
# CPU per request to $WORK/NAME.
snap() {
  name=$1 port=$2 clients=$3
  shift 3
  case $name in
    *agent*) pids=$OURS_PID ;;
    *) pids=$(nginx_pids) ;;
  esac
  t0=$(cpu_ns $pids)
  ok=$(h2load "$@" -H "$AUTH" -n "$REQUESTS" -c "$clients" "https://127.0.0.1:$port/api/snapshot" 2>&1 |
    awk '/^status codes:/ { print $3 + 0 }')
  t1=$(cpu_ns $pids)
  [ "$ok" = "$REQUESTS" ] || { echo "$name: $ok of $REQUESTS requests answered 2xx" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v n="$REQUESTS" 'BEGIN { printf "%.2f\n", (b - a) / n / 1000 }' >>"$WORK/$name"
}
for proto in h2 h1; do
  opt=""
  [ "$proto" = h1 ] && opt="--h1"
  for clients in 16 64; do
    # shellcheck disable=SC2086
    snap warm.agent "$AGENT_PORT" "$clients" $opt
    # shellcheck disable=SC2086
    snap warm.nginx "$NGINX_PORT" "$clients" $opt
    r=0
    while [ "$r" -lt "$ROUNDS" ]; do
      # shellcheck disable=SC2086
      snap "agent.$proto.$clients" "$AGENT_PORT" "$clients" $opt
      # shellcheck disable=SC2086
      snap "nginx.$proto.$clients" "$NGINX_PORT" "$clients" $opt
      r=$((r + 1))
    done
    a=$(median "$WORK/agent.$proto.$clients") n=$(median "$WORK/nginx.$proto.$clients")
    ratio=$(awk -v a="$a" -v n="$n" 'BEGIN { printf "%.2f", a / n }')
    row "/api/snapshot CPU per request, $proto, $clients clients" "$a µs" "nginx $n µs" "${ratio}×" "≤ 1.2×" \
      "$(verdict "$ratio" le 1.2)"
  done
done

echo "tarvik-agent lean table: $ROUNDS rounds, medians; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
awk -F'|' 'BEGIN { printf "%-46s %-12s %-34s %-12s %-10s %s\n", "row", "agent", "peer", "ratio", "target", "" }
  { printf "%-46s %-12s %-34s %-12s %-10s %s\n", $1, $2, $3, $4, $5, $6 }' "$ROWS"
