#!/bin/sh
# Builds the .deb (tools/deb.sh) and tries it the way a user would: apt installs it, with the dependencies
# it declares, into a clean Debian 12 root made by mmdebstrap (essential packages and apt only). There the
# agent must run (`-h`, then `-pair`, which makes a key and certificate and draws the QR code), installing
# must have started nothing, and purging must leave none of its files. The systemd user unit it installs
# is checked by systemd-analyze, against the binary in that root. The root is removed at the end. Needs
# root (chroot) and the Debian archive.
# Usage: tools/deb_test.sh [build-dir]   (default: build-deb)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build-deb}"
MIRROR="${MIRROR:-http://deb.debian.org}"

./tools/setup.sh deb-test
deb=$(./tools/deb.sh "$BUILD")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-deb.XXXXXX")
chmod 755 "$work"  # apt downloads as _apt, which must reach the root's lists
# --one-file-system: should a mount of mmdebstrap's outlive it, its contents stay untouched.
trap 'rm -rf --one-file-system "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "deb: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -qE '(^|, )dbus(,|$)' || fail "dbus is not among the dependencies"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no library dependencies: dpkg-shlibdeps did not run"
# Installing must not start, enable or reload a service: no maintainer script may touch the init system.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  f="$work/control/$script"
  if [ -f "$f" ] && grep -nE 'systemctl|deb-systemd|invoke-rc\.d|start-stop-daemon|service ' "$f"; then
    fail "$script touches the init system"
  fi
done

# The clean root: essential packages, apt, and the .deb with what it depends on, as apt resolves it.
# file-mirror-automount makes the .deb visible inside the root while apt installs it.
root="$work/root"
t0=$(date +%s)
mmdebstrap --mode=root --variant=apt --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include="$deb" bookworm "$root" \
  "deb $MIRROR/debian bookworm main" \
  "deb $MIRROR/debian bookworm-updates main" \
  "deb $MIRROR/debian-security bookworm-security main"
echo "clean root with the package: $(($(date +%s) - t0)) s, $(du -sm "$root" | cut -f1) MiB"

# Nothing the installation started may still run inside the root.
for p in /proc/[0-9]*; do
  if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then
    fail "installing left a process running: $(tr '\0' ' ' <"$p/cmdline")"
  fi
done

chroot "$root" tarvik-agent -h >"$work/help" 2>&1 || fail "tarvik-agent -h: $(head -n 5 "$work/help")"
grep -q -- "-pair-control" "$work/help" || fail "-h lists no -pair-control: $(head -n 5 "$work/help")"
chroot "$root" tarvik-agent -pair -config /tmp/pair-check >"$work/pair" 2>&1 ||
  fail "tarvik-agent -pair: $(tail -n 5 "$work/pair")"
[ -s "$root/tmp/pair-check/cert.pem" ] || fail "tarvik-agent -pair made no certificate"
echo "tarvik-agent runs in the clean root"
# The feature modules (the HTTP client, the desktop on D-Bus), where the installed agent looks for them,
# each with every library it needs.
for name in tarvik-httpc.so tarvik-desktop.so; do
  module="/usr/lib/tarvik-agent/$name"
  [ -f "$root$module" ] || fail "the package holds no $module"
  chroot "$root" ldd "$module" >"$work/ldd" 2>&1 || fail "ldd of $name: $(cat "$work/ldd")"
  ! grep -q "not found" "$work/ldd" || fail "$name misses a library: $(grep "not found" "$work/ldd")"
done

# The unit as installed. Its ExecStart names /usr/bin/tarvik-agent, which only the root has: a copy that
# names the same binary inside the root is what systemd-analyze checks. It only warns about unknown or
# malformed settings, so any output fails.
unit="$root/usr/lib/systemd/user/tarvik-agent.service"
[ -f "$unit" ] || fail "no user unit at /usr/lib/systemd/user/tarvik-agent.service"
exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ "$exec_path" = /usr/bin/tarvik-agent ] || fail "ExecStart names $exec_path"
mkdir -p "$work/unit" "$work/run"
chmod 700 "$work/run"
sed "s#^ExecStart=/#ExecStart=$root/#" "$unit" >"$work/unit/tarvik-agent.service"
rc=0
XDG_RUNTIME_DIR="$work/run" systemd-analyze --user verify "$work/unit/tarvik-agent.service" \
  >"$work/verify" 2>&1 || rc=$?
[ $rc = 0 ] && [ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"
echo "the user unit verifies"

chroot "$root" dpkg --purge tarvik-agent >"$work/purge" 2>&1 ||
  fail "dpkg --purge: $(tail -n 5 "$work/purge")"
# Every file the package holds (directories are shared with other packages).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' >"$work/files"
[ -s "$work/files" ] || fail "the package lists no files"
while read -r f; do
  [ ! -e "$root$f" ] || fail "purging left $f"
done <"$work/files"
echo "PASS deb"
