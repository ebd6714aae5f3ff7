#!/usr/bin/env bash
# The scrape endpoint of the real agent: the token guard, both exposition formats, promtool's verdict, the
# same names, types and label names as node_exporter for the families both export, and a real Prometheus
# (loopback, temporary storage, 1 s scrapes) scraping over HTTPS with the token and the agent's own
# certificate as its only trusted one, then answering queries for what it stored.
set -eu
. "$(dirname "$0")/lib.sh"

for tool in prometheus promtool prometheus-node-exporter; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (tools/setup.sh installs it)"
done

# A Mihomo controller, so the tarvik_mihomo_* families have something to say.
"$FAKE_MIHOMO" s3cret >"$tmp/fake.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/fake.log" ] && break; sleep 0.1; done
api=$(head -n 1 "$tmp/fake.log")
[[ $api == http://127.0.0.1:* ]] || fail "fake controller did not print its address: '$api'"

start_agent -mihomo-config= -mihomo-api "$api" -mihomo-secret s3cret
token=$(jq -r .token "$cfg/agent.json")
auth=(-H "Authorization: Bearer $token")
header() { tr -d '\r' <"$tmp/hdr" | sed -n "s/^$1: //Ip" | head -n 1; }

# Without the token the path does not exist.
code=$(call GET /metrics)
expect 404 "404 page not found" "scrape without token"

# The text format, checked by promtool. Its lint calls node_exporter's own memory names (MemTotal_bytes
# and the like) camel case; those names are kept on purpose, so that is the only remark allowed.
code=$(call GET /metrics "${auth[@]}")
[ "$code" = 200 ] || fail "scrape: status $code"
[ "$(header Content-Type)" = "text/plain; version=0.0.4; charset=utf-8" ] || fail "text content type: $(header Content-Type)"
cp "$tmp/body" "$tmp/agent.prom"
rc=0
promtool check metrics <"$tmp/agent.prom" >"$tmp/promtool.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || [ "$rc" = 3 ] || fail "promtool exit $rc: $(head -n 5 "$tmp/promtool.out")"
if grep -v "^node_memory_[A-Za-z0-9_]* metric names should be written in 'snake_case' not 'camelCase'$" "$tmp/promtool.out" | grep -q .; then
  fail "promtool: $(grep -v "camelCase" "$tmp/promtool.out" | head -n 5)"
fi

# OpenMetrics when asked for, ending with its end marker.
code=$(call GET /metrics "${auth[@]}" -H "Accept: application/openmetrics-text; version=1.0.0")
[ "$code" = 200 ] || fail "OpenMetrics scrape: status $code"
[ "$(header Content-Type)" = "application/openmetrics-text; version=1.0.0; charset=utf-8" ] || fail "OpenMetrics content type: $(header Content-Type)"
[ "$(tail -n 1 "$tmp/body")" = "# EOF" ] || fail "OpenMetrics body does not end with # EOF"

# starts PROGRAM ARGS...: runs it on a free loopback port (the word PORT in ARGS), retrying when the port is
# taken, until http://127.0.0.1:PORT$ready_path answers. Sets started_port.
start_on_free_port() {
  local p pid a args
  for _ in 1 2 3 4 5; do
    p=$((20000 + RANDOM % 12000))
    args=()
    for a in "$@"; do args+=("${a//PORT/$p}"); done
    "${args[@]}" >"$tmp/$(basename "$1").log" 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$p$ready_path" && { started_port=$p; return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "$1 did not answer within 10 s: $(tail -n 5 "$tmp/$(basename "$1").log")"
  done
  fail "$1: no free port after 5 tries"
}

# node_exporter with the collectors that cover the same ground. For every family both export: the same
# type and the same label names, so dashboards and alert rules written for one work on the other.
ready_path=/metrics start_on_free_port prometheus-node-exporter --web.listen-address=127.0.0.1:PORT \
  --collector.disable-defaults --collector.cpu --collector.meminfo --collector.filesystem --collector.diskstats \
  --collector.netdev --collector.loadavg --collector.stat --collector.hwmon --collector.powersupplyclass --collector.uname
curl -sf --max-time 10 -o "$tmp/node.prom" "http://127.0.0.1:$started_port/metrics" || fail "node_exporter scrape"
# One line per sample name: name, type, label names.
shape() {
  awk '
    /^# TYPE / { type[$3] = $4; next }
    /^#/ || NF == 0 { next }
    {
      name = $0; sub(/[{ ].*/, "", name)
      if (seen[name]++) next
      labels = ""
      if (index($0, "{")) { labels = $0; sub(/^[^{]*\{/, "", labels); sub(/\}[^}]*$/, "", labels) }
      gsub(/\\\\/, "", labels); gsub(/\\"/, "", labels); gsub(/="[^"]*"/, "", labels)
      n = split(labels, l, ","); s = ""
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (l[j] < l[i]) { t = l[i]; l[i] = l[j]; l[j] = t }
      for (i = 1; i <= n; i++) s = s (i > 1 ? "," : "") l[i]
      print name, type[name], (s == "" ? "-" : s)
    }' "$1" | sort
}
shape "$tmp/agent.prom" >"$tmp/agent.shape"
shape "$tmp/node.prom" >"$tmp/node.shape"
join "$tmp/agent.shape" "$tmp/node.shape" >"$tmp/both.shape" || true
awk '$2 != $4 || $3 != $5 { bad = 1; print } END { exit bad }' "$tmp/both.shape" >"$tmp/mismatch" ||
  fail "differs from node_exporter (name, ours, theirs): $(head -n 5 "$tmp/mismatch")"
for name in node_boot_time_seconds node_cpu_seconds_total node_memory_MemTotal_bytes node_memory_MemAvailable_bytes \
  node_memory_SwapTotal_bytes node_memory_SwapFree_bytes node_load1 node_load5 node_load15 node_uname_info; do
  grep -q "^$name " "$tmp/both.shape" || fail "$name is not among the families both export"
done
# Every node_* family of ours is one of node_exporter's (a misspelt name would slip past the join), apart
# from filesystems, where node_exporter leaves out mounts under /mnt, /media, /run and the like.
while read -r name _; do
  case $name in
    node_filesystem_*) ;;
    node_*) grep -q "^$name " "$tmp/node.shape" || fail "$name: node_exporter exports no such family here" ;;
  esac
done <"$tmp/agent.shape"

# The Mihomo summary is polled every 5 s; wait for it before Prometheus looks.
for _ in $(seq 150); do
  code=$(call GET /metrics "${auth[@]}")
  grep -qx "tarvik_mihomo_up 1" "$tmp/body" && break
  sleep 0.1
done
grep -qx "tarvik_mihomo_up 1" "$tmp/body" || fail "no Mihomo summary in the scrape within 15 s"

# A real Prometheus, trusting exactly the agent's certificate and sending the token.
cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tarvik
    scheme: https
    authorization:
      credentials: "$token"
    tls_config:
      ca_file: "$cfg/cert.pem"
      server_name: localhost
    static_configs:
      - targets: ["127.0.0.1:$port"]
EOF
ready_path=/-/ready start_on_free_port prometheus --config.file="$tmp/prometheus.yml" \
  --storage.tsdb.path="$tmp/tsdb" --web.listen-address=127.0.0.1:PORT
prom="http://127.0.0.1:$started_port"

# query PROMQL JQ-FILTER WHAT: polls the query API for up to 30 s until the filter holds on the result.
query() {
  local t0
  t0=$(now_ms)
  while [ $(($(now_ms) - t0)) -lt 30000 ]; do
    curl -sf --max-time 5 -o "$tmp/query.json" "$prom/api/v1/query" --data-urlencode "query=$1" &&
      jq -e ".status == \"success\" and (.data.result | $2)" "$tmp/query.json" >/dev/null && return 0
    sleep 0.2
  done
  fail "$3: $(cat "$tmp/query.json" 2>/dev/null); targets: $(curl -s "$prom/api/v1/targets" | jq -c '.data.activeTargets[0] | {health, lastError}')"
}
query 'node_load1{job="tarvik"}' 'length == 1 and (.[0].value[1] | tonumber >= 0)' "node_load1 not stored"
query 'tarvik_phones_connected{job="tarvik",tier="lan"}' 'length == 1 and .[0].value[1] == "0"' "tarvik_phones_connected not stored"
query 'tarvik_mihomo_group_info{job="tarvik",group="Proxy"}' 'length == 1 and .[0].metric.selected == "HK 01"' "the Mihomo group not stored"
# Counters arrive as counters: a rate over the stored CPU time works.
query 'sum(rate(node_cpu_seconds_total{job="tarvik"}[5s]))' 'length == 1 and (.[0].value[1] | tonumber > 0)' "no CPU rate from the stored counters"
curl -sf "$prom/api/v1/targets" | jq -e '.data.activeTargets[0] | .health == "up" and .lastError == ""' >/dev/null ||
  fail "target not healthy: $(curl -s "$prom/api/v1/targets" | jq -c '.data.activeTargets')"
echo "PASS prometheus"
