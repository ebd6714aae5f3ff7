#!/usr/bin/env bash
# The icon route through the real binary: an enrolled client fetches real Adwaita icons by name and size
# (SVG drawn by the render helper, a PNG of the exact size passed through byte for byte), a second request
# is answered from memory, and after a restart from the disk cache. Oversized images and named pipes are
# refused without harm, the agent itself never maps librsvg, and without a session bus the route says that
# there is no icon cache.
set -eu
. "$(dirname "$0")/lib.sh"

for tool in dbus-daemon python3 mkfifo; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done
adwaita=/usr/share/icons/Adwaita
[ -f "$adwaita/index.theme" ] || fail "adwaita-icon-theme is not installed (tools/setup.sh installs it)"

mkdir -p -m 700 "$cfg" "$cfg/clients"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pixel_8 -days 2 \
  -keyout "$tmp/phone.key" -out "$cfg/clients/pixel_8.pem" 2>/dev/null || fail "openssl could not make a client certificate"
ctl=(--cert "$cfg/clients/pixel_8.pem" --key "$tmp/phone.key")

# check_png SIZE: the last body is a SIZE × SIZE PNG with at least one visible pixel.
check_png() {
  python3 - "$tmp/body" "$1" <<'EOF' || fail "icon body: not a $1 × $1 PNG with visible pixels"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
want = int(sys.argv[2])
assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
pos, idat, ihdr = 8, b"", None
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        ihdr = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
w, h, depth, color = ihdr[:4]
assert (w, h) == (want, want), (w, h)
assert depth == 8 and color == 6, "the agent writes 8-bit RGBA"
raw, stride, prev, alpha = zlib.decompress(idat), 4 * w, bytearray(4 * w), 0
for y in range(h):  # undo the PNG row filters, then look at the alpha bytes
    f, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        p = a + b - c
        pred = [0, a, b, (a + b) // 2, a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else (b if abs(p - b) <= abs(p - c) else c)][f]
        row[i] = (row[i] + pred) & 255
    alpha = max(alpha, max(row[3::4]))
    prev = row
assert alpha > 0, "fully transparent"
EOF
}
header() { tr -d '\r' <"$tmp/hdr" | sed -n "s/^$1: //Ip" | head -n 1; }

# --- No session bus: no desktop, so no icon cache. ---
DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR="$tmp/no-runtime" start_agent
code=$(call GET "/api/ctl/icon?name=computer-symbolic" "${ctl[@]}")
expect 503 "图标缓存没初始化" "icon route without a desktop"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true

dbus-daemon --session --nofork --nopidfile --print-address=1 --address="unix:path=$tmp/bus" >"$tmp/bus.addr" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus.addr" ] && break; sleep 0.05; done
[ -s "$tmp/bus.addr" ] || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"
# The theme is named, so no gsettings of this machine is asked; the home is empty.
export TARVIK_ICON_THEME=Adwaita HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data"
unset XDG_DATA_DIRS

start_agent
grep -qF "已接上桌面会话总线" "$tmp/agent.log" || fail "no 'desktop connected' line"
! grep -q librsvg "/proc/$agent_pid/maps" || fail "librsvg is mapped before any icon was drawn"

# Real Adwaita icons by name and size, on both protocols.
for proto in --http1.1 --http2; do
  while read -r query size; do
    code=$(call GET "/api/ctl/icon?$query" "$proto" "${ctl[@]}")
    [ "$code" = 200 ] || fail "$proto $query: status $code, body $(head -c 200 "$tmp/body")"
    [ "$(header Content-Type)" = image/png ] || fail "$query: Content-Type $(header Content-Type)"
    [ "$(header Cache-Control)" = "private, max-age=86400" ] || fail "$query: Cache-Control $(header Cache-Control)"
    check_png "$size"
  done <<'EOF_CASES'
name=computer-symbolic&size=64 64
name=user-trash-symbolic 128
name=battery-symbolic&size=513 128
name=accessories-calculator&size=100 100
name=help-contents-symbolic.svg&size=512 512
EOF_CASES
done
# A PNG of the requested size goes out as the theme's own file.
code=$(call GET "/api/ctl/icon?name=accessories-calculator&size=48" "${ctl[@]}")
[ "$code" = 200 ] && cmp -s "$tmp/body" "$adwaita/48x48/legacy/accessories-calculator.png" ||
  fail "accessories-calculator at 48 is not the 48x48 file: status $code"

# The agent drew through its helper; the drawing libraries stay out of its own address space.
! grep -q librsvg "/proc/$agent_pid/maps" || fail "librsvg is mapped into the agent"
pgrep -P "$agent_pid" -x tarvik-render >/dev/null || fail "no render helper below the agent"

# Cache hits: an icon of our own, whose file then disappears.
cp "$adwaita/scalable/devices/computer-symbolic.svg" "$tmp/mine.svg"
code=$(call GET "/api/ctl/icon?name=$tmp/mine.svg&size=40" "${ctl[@]}")
[ "$code" = 200 ] || fail "own icon: status $code"
cp "$tmp/body" "$tmp/mine.png"
cached=$(ls "$cfg/iconcache" | grep -c '\-40\.png$' || true)
[ "$cached" = 1 ] || fail "no disk cache file for the own icon: $(ls "$cfg/iconcache")"
rm "$tmp/mine.svg"
mv "$cfg/iconcache" "$tmp/iconcache.away"
code=$(call GET "/api/ctl/icon?name=$tmp/mine.svg&size=40" "${ctl[@]}")
[ "$code" = 200 ] && cmp -s "$tmp/body" "$tmp/mine.png" || fail "second request was not a memory hit: status $code"
mv "$tmp/iconcache.away" "$cfg/iconcache"

# Refusals: a PNG declaring 50000 × 50000, a named pipe, a name without an icon, a missing name.
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\xc3\x50\x00\x00\xc3\x50\x08\x06\x00\x00\x00\x00\x00\x00\x00' >"$tmp/bomb.png"
head -c 4096 /dev/zero >>"$tmp/bomb.png"
mkfifo "$tmp/pipe.png"
for query in "name=$tmp/bomb.png&size=64" "name=$tmp/pipe.png" "name=no-such-icon-anywhere" "name=%20"; do
  code=$(call GET "/api/ctl/icon?$query" "${ctl[@]}")
  expect 404 "没有这个图标" "$query"
done
code=$(call GET "/api/ctl/icon?size=64" "${ctl[@]}")
expect 400 "缺 name" "no name"
kill -0 "$agent_pid" || fail "the agent died"
code=$(call GET "/api/ctl/icon" )
expect 404 "404 page not found" "icon route without a client certificate"

# After a restart the disk cache answers, though the file is gone.
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
start_agent
code=$(call GET "/api/ctl/icon?name=$tmp/mine.svg&size=40" "${ctl[@]}")
[ "$code" = 200 ] && cmp -s "$tmp/body" "$tmp/mine.png" || fail "no disk cache hit after the restart: status $code"
! pgrep -P "$agent_pid" -x tarvik-render >/dev/null || fail "a disk cache hit started the render helper"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
echo "PASS icon"
