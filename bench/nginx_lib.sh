# Shared by the scripts that measure the agent against Debian's nginx; sourced, not run. The caller sets
# WORK (a fresh temporary directory), OURS_PID (the process it starts) and defines rate PORT CLIENTS
# [h2load options...], which prints the requests per second of one h2load run.
NGINX="${NGINX:-/usr/sbin/nginx}"
OURS_PID=""
NGINX_PID=""
nginx_cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap nginx_cleanup EXIT

# need_tools TOOL...: stops with a message when one is missing.
need_tools() {
  for tool in "$@" "$NGINX"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (tools/setup.sh bench installs it)" >&2; exit 1; }
  done
}

# start_nginx PORT CERT KEY DIRECTIVES: nginx on 127.0.0.1:PORT with TLS 1.3 and HTTP/2, as many workers
# as cores, DIRECTIVES inside its server block; returns once the port answers.
start_nginx() {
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
    listen 127.0.0.1:$1 ssl http2;
    ssl_certificate $2;
    ssl_certificate_key $3;
    ssl_protocols TLSv1.3;
    $4
  }
}
EOF
  "$NGINX" -p "$WORK" -e "$WORK/error.log" -c "$WORK/nginx.conf" &
  NGINX_PID=$!
  wait_tls "$1"
}

# wait_tls PORT: waits until PORT answers a TLS handshake.
wait_tls() {
  i=0
  while [ $i -lt 50 ]; do
    if openssl s_client -connect "127.0.0.1:$1" </dev/null >/dev/null 2>&1; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "port $1 did not come up" >&2
  exit 1
}

# side_by_side LABEL OURS_PORT NGINX_PORT: the table of both rates over HTTP/2 and HTTP/1.1 for 16 and 64
# clients.
side_by_side() {
  printf '%-9s %8s %14s %14s %8s\n' protocol clients "$1 req/s" "nginx req/s" ratio
  for proto in h2 http/1.1; do
    opt=""
    [ "$proto" = http/1.1 ] && opt="--h1"
    for clients in 16 64; do
      # shellcheck disable=SC2086
      ours=$(rate "$2" $clients $opt)
      # shellcheck disable=SC2086
      theirs=$(rate "$3" $clients $opt)
      ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
      printf '%-9s %8s %14s %14s %8s\n' "$proto" "$clients" "$ours" "$theirs" "$ratio"
    done
  done
}
