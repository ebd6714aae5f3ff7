#!/bin/sh
# Requests per second of GET /api/snapshot (with the token) on the agent against Debian's nginx serving a
# JSON file of the same size, both on loopback with TLS 1.3 and a P-256 certificate, over HTTP/2 and
# HTTP/1.1, for 16 and 64 h2load clients. Not a test: figures only.
# Usage: bench/snapshot_vs_nginx.sh [agent-binary] [seconds-per-run]
set -eu
AGENT="${1:-build-release/tarvik-agent}"
DURATION="${2:-10}"
NGINX="${NGINX:-/usr/sbin/nginx}"
AGENT_PORT=18445
NGINX_PORT=18446
WORK=$(mktemp -d)
APID=""
NPID=""
cleanup() {
  [ -n "$APID" ] && kill "$APID" 2>/dev/null || true
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in h2load openssl curl "$NGINX"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/setup.sh installs it)" >&2; exit 1; }
done

# The agent makes its own P-256 certificate on first run; nginx serves with that same pair.
"$AGENT" -config "$WORK/conf" -addr "127.0.0.1:$AGENT_PORT" -mihomo-config= -max-conns 256 \
  >"$WORK/agent.out" 2>"$WORK/agent.err" &
APID=$!
i=0
until grep -q "监听" "$WORK/agent.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "agent did not start" >&2; exit 1; }; sleep 0.1
done
TOKEN=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$WORK/conf/agent.json")
i=0
until curl -sfk -H "Authorization: Bearer $TOKEN" "https://127.0.0.1:$AGENT_PORT/api/snapshot" \
    -o "$WORK/snapshot.json"; do
  i=$((i + 1)); [ $i -gt 100 ] && { echo "no snapshot" >&2; exit 1; }; sleep 0.1
done
mkdir -p "$WORK/www/api"
cp "$WORK/snapshot.json" "$WORK/www/api/snapshot"
# nginx workers drop to an unprivileged user: let them reach the file.
chmod -R a+rX "$WORK/www" && chmod a+x "$WORK"

cat >"$WORK/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/conf/cert.pem;
    ssl_certificate_key $WORK/conf/key.pem;
    ssl_protocols TLSv1.3;
    root $WORK/www;
    default_type application/json;
  }
}
NGINX
"$NGINX" -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
NPID=$!
sleep 0.5

# rate PORT CLIENTS [h2load options...]: requests per second of one run (2xx replies only)
rate() {
  port=$1
  clients=$2
  shift 2
  h2load "$@" -H "Authorization: Bearer $TOKEN" -c "$clients" -D "$DURATION" --warm-up-time=1 \
    "https://127.0.0.1:$port/api/snapshot" 2>&1 |
    awk '/^finished in/ { gsub(",", "", $4); print $4 }
         /^status codes:/ { if ($3 + 0 == 0) bad = 1 }
         END { if (bad) print "(no 2xx replies!)" }'
}

echo "snapshot body: $(wc -c <"$WORK/snapshot.json") bytes"
printf '%-9s %8s %14s %14s %8s\n' protocol clients "agent req/s" "nginx req/s" ratio
for proto in h2 http/1.1; do
  opt=""
  [ "$proto" = http/1.1 ] && opt="--h1"
  for clients in 16 64; do
    # shellcheck disable=SC2086
    ours=$(rate $AGENT_PORT $clients $opt)
    # shellcheck disable=SC2086
    theirs=$(rate $NGINX_PORT $clients $opt)
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-9s %8s %14s %14s %8s\n' "$proto" "$clients" "$ours" "$theirs" "$ratio"
  done
done
