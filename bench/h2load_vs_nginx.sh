#!/bin/sh
# Requests per second of the HTTPS server against Debian's nginx, both on loopback with TLS 1.3 and the same
# P-256 certificate, over HTTP/2 and HTTP/1.1, for 16 and 64 h2load clients. Both answer 404 on the path
# used (our server with an empty router, nginx with "return 404"). nginx runs as many workers as the
# machine has cores, our server as many network threads. Not a test: figures only.
# Usage: bench/h2load_vs_nginx.sh [http_server_bench-binary] [requests-per-run]
set -eu
"$(dirname "$0")/../tools/setup.sh" bench  # the peers and clients measured with
SERVER="${1:-build-release/bench/http_server_bench}"
REQUESTS="${2:-100000}"
OURS_PORT=18443
NGINX_PORT=18444
WORK=$(mktemp -d)
. "$(dirname "$0")/nginx_lib.sh"
need_tools h2load openssl

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
"$SERVER" "$WORK/cert.pem" "$WORK/key.pem" "127.0.0.1:$OURS_PORT" >"$WORK/server.out" 2>&1 &
OURS_PID=$!
wait_tls $OURS_PORT
start_nginx $NGINX_PORT "$WORK/cert.pem" "$WORK/key.pem" "location / { return 404; }"

# rate PORT CLIENTS [h2load options...]: requests per second of one run ("failed" unless every request
# got its 404)
rate() {
  port=$1
  clients=$2
  shift 2
  h2load "$@" -c "$clients" -n "$REQUESTS" "https://127.0.0.1:$port/bench-404" 2>&1 |
    awk -v want="$REQUESTS" '/^finished in/ { gsub(",", "", $4); rps = $4 }
         /^status codes:/ { got = $7 + 0 }
         END { if (got == want) print rps; else print "failed" }'
}

side_by_side ours $OURS_PORT $NGINX_PORT
