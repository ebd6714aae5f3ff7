#!/bin/sh
# Requests per second of GET /api/snapshot (with the token) on the agent against Debian's nginx serving a
# JSON file of the same size, both on loopback with TLS 1.3 and a P-256 certificate, over HTTP/2 and
# HTTP/1.1, for 16 and 64 h2load clients. Not a test: figures only.
# Usage: bench/snapshot_vs_nginx.sh [agent-binary] [seconds-per-run]
set -eu
"$(dirname "$0")/../tools/setup.sh" bench  # the peers and clients measured with
AGENT="${1:-build-release/tarvik-agent}"
DURATION="${2:-10}"
AGENT_PORT=18445
NGINX_PORT=18446
WORK=$(mktemp -d)
. "$(dirname "$0")/nginx_lib.sh"
need_tools h2load openssl curl

# The agent makes its own P-256 certificate on first run; nginx serves with that same pair.
"$AGENT" -config "$WORK/conf" -addr "127.0.0.1:$AGENT_PORT" -mihomo-config= -max-conns 256 \
  >"$WORK/agent.out" 2>"$WORK/agent.err" &
OURS_PID=$!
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

start_nginx $NGINX_PORT "$WORK/conf/cert.pem" "$WORK/conf/key.pem" \
  "root $WORK/www; default_type application/json;"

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
side_by_side agent $AGENT_PORT $NGINX_PORT
