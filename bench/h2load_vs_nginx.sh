#!/bin/sh
# Requests per second of the HTTPS server against Debian's nginx, both on loopback with TLS 1.3 and the same
# P-256 certificate, over HTTP/2 and HTTP/1.1, for 16 and 64 h2load clients. Both answer 404 on the path
# used (our server with an empty router, nginx with "return 404"). nginx runs as many workers as the
# machine has cores, our server as many network threads. Not a test: figures only.
# Usage: bench/h2load_vs_nginx.sh [http_server_bench-binary] [requests-per-run]
set -eu
SERVER="${1:-build-release/bench/http_server_bench}"
REQUESTS="${2:-100000}"
NGINX="${NGINX:-/usr/sbin/nginx}"
OURS_PORT=18443
NGINX_PORT=18444
WORK=$(mktemp -d)
SPID=""
NPID=""
cleanup() {
  [ -n "$SPID" ] && kill "$SPID" 2>/dev/null || true
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in h2load openssl "$NGINX"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (tools/setup.sh installs it)" >&2; exit 1; }
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

cat >"$WORK/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  # nginx closes a connection after 1000 requests by default, which h2load counts as errors.
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.3;
    location / { return 404; }
  }
}
EOF

"$SERVER" "$WORK/cert.pem" "$WORK/key.pem" "127.0.0.1:$OURS_PORT" >"$WORK/server.out" 2>&1 &
SPID=$!
"$NGINX" -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
NPID=$!

# waits until PORT answers over TLS
ready() {
  i=0
  while [ $i -lt 50 ]; do
    if openssl s_client -connect "127.0.0.1:$1" </dev/null >/dev/null 2>&1; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "port $1 did not come up" >&2
  exit 1
}
ready $OURS_PORT
ready $NGINX_PORT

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

printf '%-9s %8s %14s %14s %8s\n' protocol clients "ours req/s" "nginx req/s" ratio
for proto in h2 http/1.1; do
  opt=""
  [ "$proto" = http/1.1 ] && opt="--h1"
  for clients in 16 64; do
    # shellcheck disable=SC2086
    ours=$(rate $OURS_PORT $clients $opt)
    # shellcheck disable=SC2086
    theirs=$(rate $NGINX_PORT $clients $opt)
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf '%-9s %8s %14s %14s %8s\n' "$proto" "$clients" "$ours" "$theirs" "$ratio"
  done
done
