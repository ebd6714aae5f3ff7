#!/bin/sh
# Whole-process cost of serving one metrics stream: runs the agent with one `curl -N` stream on loopback
# (local tier, 4 frames/s) for DURATION seconds and reports CPU % of one core and RSS from /proc/PID; then
# does the same for Debian's prometheus-node-exporter, restricted to comparable collectors and scraped at
# 4 Hz. Not a test: figures only.
# Usage: bench/stream_cost.sh [agent-binary] [duration-seconds]
set -eu
"$(dirname "$0")/../tools/setup.sh" bench  # the peers and clients measured with
AGENT="${1:-build-release/tarvik-agent}"
DURATION="${2:-60}"
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT

# CPU time in nanoseconds: the scheduler's exact run time of every thread. utime + stime in /proc/PID/stat
# are sampled at the clock tick, which over-charges a process that wakes in step with the tick.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# measure PID LABEL: samples CPU ticks over DURATION seconds while the load runs.
measure() {
  t0=$(cpu_ns "$1"); s0=$(date +%s.%N)
  sleep "$DURATION"
  t1=$(cpu_ns "$1"); s1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v s="$s0" -v e="$s1" -v rss="$(rss_kib "$1")" \
    -v hwm="$(hwm_kib "$1")" -v label="$2" \
    'BEGIN { printf "%-28s CPU %6.3f %% of a core   RSS %6.1f MiB (peak %.1f MiB)\n", label, (b-a)/1e9/(e-s)*100, rss/1024, hwm/1024 }'
}

PORT=19099
"$AGENT" -config "$WORK/conf" -addr "127.0.0.1:$PORT" -mihomo-config= >"$WORK/agent.out" 2>"$WORK/agent.err" &
APID=$!
for _ in $(seq 50); do [ -s "$WORK/conf/agent.json" ] && grep -q "监听" "$WORK/agent.err" && break; sleep 0.1; done
TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$WORK/conf/agent.json")
curl -sN -k -H "Authorization: Bearer $TOKEN" "https://127.0.0.1:$PORT/api/stream" >"$WORK/stream.out" &
sleep 2
measure "$APID" "tarvik-agent, 1 stream"
FRAMES=$(grep -c '^data: ' "$WORK/stream.out" || true)
echo "  frames received: $FRAMES"
kill "$APID"; wait "$APID" 2>/dev/null || true

if command -v prometheus-node-exporter >/dev/null 2>&1; then
  NPORT=19100
  prometheus-node-exporter --web.listen-address="127.0.0.1:$NPORT" --collector.disable-defaults \
    --collector.cpu --collector.cpufreq --collector.meminfo --collector.diskstats --collector.filesystem \
    --collector.netdev --collector.loadavg --collector.uname --collector.hwmon --collector.powersupplyclass \
    --collector.os >/dev/null 2>&1 &
  NPID=$!
  sleep 1
  ( while :; do curl -s "http://127.0.0.1:$NPORT/metrics" >/dev/null; sleep 0.25; done ) &
  LOOP=$!
  sleep 2
  measure "$NPID" "node-exporter, 4 Hz scrape"
  kill "$LOOP" "$NPID"
else
  echo "prometheus-node-exporter not installed (tools/setup.sh bench installs it)"
fi
