#!/usr/bin/env bash
# The command line of the agent binary: help, refused options and values, and the print-only pairing mode
# with the identity files it creates on a first run and leaves alone afterwards.
set -eu

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Refused or help-only command lines: the status, the first line of standard error, nothing on standard
# output, the option listing after the message, and no configuration directory created.
while IFS='|' read -r want first args; do
  rc=0
  # shellcheck disable=SC2086  # the argument column is split on purpose
  timeout 20 "$AGENT" -config "$tmp/never" $args >"$tmp/out" 2>"$tmp/err" || rc=$?
  [ "$rc" = "$want" ] || fail "$args: status $rc, want $want; stderr: $(cat "$tmp/err")"
  head -n 1 "$tmp/err" | grep -qF -- "$first" || fail "$args: first stderr line is '$(head -n 1 "$tmp/err")', want '$first'"
  grep -qF -- "-max-conns" "$tmp/err" && grep -qF "监听地址" "$tmp/err" || fail "$args: no option listing on stderr"
  [ ! -s "$tmp/out" ] || fail "$args: unexpected standard output: $(cat "$tmp/out")"
  [ ! -e "$tmp/never" ] || fail "$args: the configuration directory was created"
done <<'EOF_CASES'
0|Usage of|-h
0|Usage of|--help
2|flag provided but not defined: -nope|-nope
2|-interval|-interval 0
2|-interval|-interval -1s
2|invalid value "5" for flag -interval|-interval 5
2|-max-conns|-max-conns 0
2|invalid value "abc" for flag -max-conns|-max-conns abc
2|-pair|-pair=yes
EOF_CASES

# -pair on a directory that does not exist yet (nor its parent), under a permissive umask.
umask 022
cfg="$tmp/home/tarvik"
pair() {
  rc=0
  timeout 20 "$AGENT" -pair -config "$cfg" -addr 127.0.0.1:9099 >"$tmp/$1.out" 2>"$tmp/$1.err" || rc=$?
  [ "$rc" = 0 ] || fail "-pair run $1: status $rc (124 means it kept running); stderr: $(cat "$tmp/$1.err")"
  ! grep -q "监听" "$tmp/$1.err" || fail "-pair run $1 started serving: $(cat "$tmp/$1.err")"
}
pair first

[ "$(stat -c %a "$cfg")" = 700 ] || fail "config dir mode $(stat -c %a "$cfg"), want 700"
for f in agent.json cert.pem key.pem; do
  [ "$(stat -c %a "$cfg/$f")" = 600 ] || fail "$f mode $(stat -c %a "$cfg/$f"), want 600"
done
token=$(jq -r .token "$cfg/agent.json")
[[ $token =~ ^[A-Za-z0-9_-]{22}$ ]] || fail "token '$token' is not 22 base64url characters"
printf '{\n  "token": "%s",\n  "CertPEM": null,\n  "KeyPEM": null\n}' "$token" | cmp -s - "$cfg/agent.json" ||
  fail "agent.json differs from the expected layout: $(cat "$cfg/agent.json")"
# The key belongs to the certificate, and the printed fingerprint is SHA-256 over the certificate's DER.
[ "$(openssl x509 -in "$cfg/cert.pem" -pubkey -noout)" = "$(openssl pkey -in "$cfg/key.pem" -pubout)" ] ||
  fail "key.pem does not belong to cert.pem"
fp=$(openssl x509 -in "$cfg/cert.pem" -outform DER | openssl dgst -sha256 -binary | base64 -w0 | tr '+/' '-_' | tr -d '=')
host=$(jq -rn --arg h "$(uname -n)" '$h | @uri')
printf '%s\n' "" "首次运行，已生成新的 token 和自签证书。" "" "=== 配对信息 ===" \
  "地址      : 127.0.0.1:9099" "token     : $token" "证书指纹  : $fp" \
  "配对串    : trvk://127.0.0.1:9099?f=$fp&n=$host&t=$token" >"$tmp/want"
head -n 8 "$tmp/first.out" | cmp -s - "$tmp/want" || {
  diff "$tmp/want" <(head -n 8 "$tmp/first.out") >&2 || true
  fail "first -pair block differs from the expected head"
}
grep -qxF "重新打印这段信息: tarvik-agent -pair" "$tmp/first.out" || fail "no reprint hint in the pairing block"

# A second run writes nothing and prints the same block without the first-run notice.
snap() { for f in agent.json cert.pem key.pem; do stat -c "$f %i %.9Y %s %a" "$cfg/$f"; sha256sum <"$cfg/$f"; done; }
before=$(snap)
pair second
[ "$(snap)" = "$before" ] || fail "second -pair changed the identity files: $before / $(snap)"
tail -n +3 "$tmp/first.out" | cmp -s - "$tmp/second.out" || {
  diff <(tail -n +3 "$tmp/first.out") "$tmp/second.out" >&2 || true
  fail "second -pair block differs from the first one without its notice"
}
echo "PASS cli"
