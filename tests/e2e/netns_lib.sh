# A private network and mount namespace in which the real names of outside services lead to fakes on this
# machine, so the agent runs with its shipped service addresses and certificate checks on. Sourced after
# lib.sh (it uses tmp, pids and fail). Needs root and unshare; without them netns_setup skips the test
# loudly (exit status 77, which ctest reports as skipped).
#
#   netns_setup NAME...  makes a test CA and one server certificate for every NAME (a "*." name covers the
#                        host names below it), then a namespace held by a sleeping process (NETNS_PID) in
#                        which NAME resolves to 127.0.0.1 (a "*." name as its "p1." to "p4." hosts and its
#                        bare domain), the test CA is trusted in /etc/ssl/certs, and lo plus a veth pair
#                        with 192.0.2.10/24 are up (resolvers asking with AI_ADDRCONFIG find nothing while
#                        only loopback has an address). Nothing of it is seen outside the namespace. Sets
#                        NETNS_DIR, NETNS_CA (PEM), NETNS_CERT and NETNS_KEY (the server pair, PEM).
#   in_netns CMD...      runs CMD inside the namespace in the current directory (nsenter keeps the
#                        environment and becomes CMD).
#   netns_reexec ARGS... runs this script again inside the namespace with IN_NETNS=1 and the NETNS_*
#                        variables, then exits with its status: the rest of the script sees the fakes as
#                        the real services. Root inside the namespace may listen on port 443.

netns_skip() {
  echo "SKIP: $*" >&2
  exit 77
}

netns_setup() {
  [ "$(id -u)" = 0 ] || netns_skip "the private network namespace needs root"
  local tool
  for tool in unshare nsenter ip openssl mount; do
    command -v "$tool" >/dev/null || netns_skip "missing $tool"
  done
  NETNS_DIR="$tmp/netns"
  mkdir -p "$NETNS_DIR"

  # Certificates: a CA of our own and one server certificate naming every host.
  local san="" name hosts="" h
  for name in "$@"; do
    san="$san${san:+,}DNS:$name"
    case $name in
      \*.*)
        for h in p1 p2 p3 p4; do hosts="$hosts ${h}.${name#\*.}"; done
        hosts="$hosts ${name#\*.}"
        ;;
      *) hosts="$hosts $name" ;;
    esac
  done
  NETNS_CA="$NETNS_DIR/ca.pem"
  NETNS_CERT="$NETNS_DIR/server.pem"
  NETNS_KEY="$NETNS_DIR/server.key"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Tarvik Test Root CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$NETNS_DIR/ca.key" -out "$NETNS_CA" 2>/dev/null || fail "openssl could not make the test CA"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$NETNS_KEY" -out "$NETNS_DIR/server.csr" 2>/dev/null || fail "openssl could not make a request"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$NETNS_DIR/ext"
  openssl x509 -req -in "$NETNS_DIR/server.csr" -CA "$NETNS_CA" -CAkey "$NETNS_DIR/ca.key" -CAcreateserial \
    -days 2 -extfile "$NETNS_DIR/ext" -out "$NETNS_CERT" 2>/dev/null || fail "openssl could not sign the server certificate"

  # What the namespace sees in /etc.
  { printf '127.0.0.1 localhost\n::1 localhost\n'; for h in $hosts; do printf '127.0.0.1 %s\n' "$h"; done; } \
    >"$NETNS_DIR/hosts"
  printf '# names of this test come from /etc/hosts\nnameserver 127.0.0.1\n' >"$NETNS_DIR/resolv.conf"
  cp -a /etc/ssl/certs "$NETNS_DIR/certs" || fail "cannot copy /etc/ssl/certs"
  cat "$NETNS_CA" >>"$NETNS_DIR/certs/ca-certificates.crt"
  cp "$NETNS_CA" "$NETNS_DIR/certs/$(openssl x509 -hash -noout -in "$NETNS_CA").0"

  unshare --net --mount --propagation private -- sleep 100000 &
  NETNS_PID=$!
  pids+=("$NETNS_PID")
  # Wait until the sleeper lives in namespaces of its own.
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$NETNS_PID/ns/net" 2>/dev/null)" != "$(readlink /proc/$$/ns/net)" ] && break
    kill -0 "$NETNS_PID" 2>/dev/null || netns_skip "unshare cannot make network and mount namespaces here"
    sleep 0.05
  done
  [ "$(readlink "/proc/$NETNS_PID/ns/net" 2>/dev/null)" != "$(readlink /proc/$$/ns/net)" ] ||
    netns_skip "unshare made no namespace"
  in_netns sh -eu -c '
    mount --bind "$1/hosts" /etc/hosts
    mount --bind "$1/resolv.conf" /etc/resolv.conf
    mount --bind "$1/certs" /etc/ssl/certs
    ip link set lo up
    ip link add tarvik0 type veth peer name tarvik1
    ip addr add 192.0.2.10/24 dev tarvik0
    ip link set tarvik0 up
    ip link set tarvik1 up
  ' sh "$NETNS_DIR" || netns_skip "cannot set up the namespace's files and links"
  export NETNS_DIR NETNS_CA NETNS_CERT NETNS_KEY NETNS_PID
}

in_netns() {
  nsenter -t "$NETNS_PID" -n -m --wd="$PWD" -- "$@"
}

netns_reexec() {
  local rc=0
  IN_NETNS=1 in_netns bash "$0" "$@" || rc=$?
  exit "$rc"
}
