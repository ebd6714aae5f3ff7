#!/bin/sh
# Cost of one Prometheus scrape: the agent's /metrics (HTTPS with the token) against Debian's
# prometheus-node-exporter restricted to the collectors that cover the same ground (plain HTTP, which
# spares it the TLS work), both on loopback in the same run. After a warm-up, ROUNDS rounds alternate
# between the two servers, each round SCRAPES requests over one kept-alive connection; reported are the
# median over the rounds of the server's CPU time per scrape (the scheduler's run time of all its threads)
# and the body size. Alternating rounds and the median keep other load on the machine from favouring
# either side. Not a test: figures only.
# Usage: bench/scrape_cost.sh [agent-binary] [scrapes-per-round] [rounds]
set -eu
"$(dirname "$0")/../tools/setup.sh" bench  # the peers and clients measured with
AGENT="${1:-build/tarvik-agent}"
SCRAPES="${2:-200}"
ROUNDS="${3:-7}"
WORK=$(mktemp -d)
APID="" NPID=""
trap 'kill $APID $NPID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
for tool in curl prometheus-node-exporter; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/setup.sh bench installs it)" >&2; exit 1; }
done

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# scrape_config URL COUNT: a curl config for COUNT requests of URL, bodies thrown away.
scrape_config() {
  i=0
  while [ $i -lt "$2" ]; do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$1"
    i=$((i + 1))
  done
}

# round NAME PID URL [curl options]: one round of scrapes; appends "µs-per-scrape bytes-per-scrape" to
# $WORK/NAME.
round() {
  name=$1 pid=$2 url=$3
  shift 3
  scrape_config "$url" "$SCRAPES" >"$WORK/curl.conf"
  t0=$(cpu_ns "$pid")
  curl -sk "$@" -K "$WORK/curl.conf" -w '%{http_code} %{size_download}\n' >"$WORK/sizes"
  t1=$(cpu_ns "$pid")
  n=$(grep -c '^200 ' "$WORK/sizes" || true)
  [ "$n" -eq "$SCRAPES" ] || { echo "$name: $n of $SCRAPES scrapes answered 200" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v n="$n" '{ s += $2 } END { printf "%.1f %d\n", (b - a) / n / 1000, s / n }' \
    "$WORK/sizes" >>"$WORK/$name"
}

# report NAME LABEL: the median round of NAME. Sets MEDIAN.
report() {
  MEDIAN=$(sort -n "$WORK/$1" | awk '{ v[NR] = $1; b[NR] = $2 } END { m = int((NR + 1) / 2); print v[m], b[m] }')
  set -- "$1" "$2" $MEDIAN
  printf '%-36s %8s µs CPU/scrape  %7s bytes/scrape  (median of %d rounds of %d)\n' "$2" "$3" "$4" "$ROUNDS" "$SCRAPES"
  MEDIAN=$3
}

PORT=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
"$AGENT" -config "$WORK/conf" -addr "127.0.0.1:$PORT" -mihomo-config= >"$WORK/agent.out" 2>"$WORK/agent.err" &
APID=$!
for _ in $(seq 100); do grep -q "监听" "$WORK/agent.err" 2>/dev/null && break; sleep 0.1; done
grep -q "监听" "$WORK/agent.err" || { echo "agent did not start: $(cat "$WORK/agent.err")" >&2; exit 1; }
TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$WORK/conf/agent.json")
OURS="https://127.0.0.1:$PORT/metrics"

NPORT=$((PORT + 1))
prometheus-node-exporter --web.listen-address="127.0.0.1:$NPORT" --collector.disable-defaults \
  --collector.cpu --collector.meminfo --collector.filesystem --collector.diskstats --collector.netdev \
  --collector.loadavg --collector.stat --collector.hwmon --collector.powersupplyclass --collector.uname \
  >"$WORK/node.log" 2>&1 &
NPID=$!
THEIRS="http://127.0.0.1:$NPORT/metrics"
for _ in $(seq 100); do curl -sf -o /dev/null "$THEIRS" && break; sleep 0.1; done

OM="application/openmetrics-text; version=1.0.0"
# Warm-up: connections, caches, the Go runtime's heap.
round warm "$APID" "$OURS" -H "Authorization: Bearer $TOKEN"
round warm "$NPID" "$THEIRS"
r=0
while [ $r -lt "$ROUNDS" ]; do
  round text "$APID" "$OURS" -H "Authorization: Bearer $TOKEN"
  round om "$APID" "$OURS" -H "Authorization: Bearer $TOKEN" -H "Accept: $OM"
  round node "$NPID" "$THEIRS"
  r=$((r + 1))
done
report text "tarvik-agent /metrics (HTTPS)"
A=$MEDIAN
report om "tarvik-agent /metrics, OpenMetrics"
report node "node_exporter, same collectors (HTTP)"
awk -v a="$A" -v b="$MEDIAN" 'BEGIN { printf "node_exporter / tarvik-agent CPU per scrape: %.1f×\n", b / a }'
