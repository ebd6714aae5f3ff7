#!/usr/bin/env bash
# The GNOME Shell extension in a real GNOME Shell, driven through the real agent. A headless shell (with
# Xwayland) runs on private session and system buses with the extension installed by gnome-extensions into
# a temporary home; the agent opens an xterm through the bridge (ActivateApp) and the test opens a Wayland
# GTK window. An enrolled client then lists both windows and the apps, moves the focus from one window to
# the other and back, meets the refusals for an unknown window and application, and sees the bridge go
# away when the extension is disabled and come back when it is enabled again, without a shell restart.
#
# Needs GNOME Shell (tools/setup.sh installs it with the test packages), so it is not part of the ctest run:
# tools/shell_test.sh runs it, and CI in a stage of its own. Expects AGENT and TARVIK_BINARY_DIR (for the
# extension bundles). Where GNOME Shell cannot start at all it prints a SKIP banner and exits with 77;
# every other fault fails it.
set -eu
. "$(dirname "$0")/lib.sh"

uuid=tarvik@pellmoor.cn
bridge_missing="desktop: GNOME 扩展 cn.pellmoor.Tarvik 不在会话总线上（扩展未启用或已崩溃）"

skip() {
  {
    echo "################################################################"
    echo "SKIP gnome-shell: $*"
    echo "The GNOME Shell extension was NOT tested on this machine."
    echo "################################################################"
  }
  exit 77
}

# --- The desktop session's processes. ---
# Everything the session starts (the shell, Xwayland, services the bus activates, apps the shell launches)
# carries this marker in its environment, and only that: the test stops each of them by its id at the end,
# also those that were handed over to PID 1.
marker="TARVIK_SHELL_TEST=$tmp"
marked() { env "$marker" "$@"; }
marked_pids() {
  local p
  for p in /proc/[0-9]*; do
    grep -qzxF "$marker" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done
  return 0
}
# Stops the shell first (so it does not crash on a vanishing bus), then every other marked process, then
# lib.sh's cleanup takes the buses and the agent.
stop_session() {
  local p left
  if [ -n "${shell_pid:-}" ] && kill -0 "$shell_pid" 2>/dev/null; then
    kill "$shell_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for p in $(marked_pids); do
    case "$(cat "/proc/$p/comm" 2>/dev/null)" in dbus-daemon) ;; *) kill "$p" 2>/dev/null || true ;; esac
  done
  for _ in $(seq 30); do
    left=$(marked_pids | while read -r p; do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = dbus-daemon ] || echo "$p"; done)
    [ -z "$left" ] && break
    sleep 0.1
  done
  for p in $left; do kill -9 "$p" 2>/dev/null || true; done
  for p in $(marked_pids); do kill "$p" 2>/dev/null || true; done
}
trap 'stop_session; cleanup' EXIT
shell_fail() {
  echo "--- shell log:" >&2
  tail -n 30 "$tmp/shell.log" >&2 || true
  fail "$@"
}

command -v gnome-shell >/dev/null || skip "gnome-shell is not installed (tools/setup.sh installs it)"
command -v Xwayland >/dev/null || skip "Xwayland is not installed (tools/setup.sh installs it)"
for tool in gnome-extensions gsettings gdbus dbus-daemon xterm gtk3-demo jq; do
  command -v "$tool" >/dev/null || fail "missing $tool (tools/setup.sh installs it)"
done
shell_version=$(gnome-shell --version | sed -n 's/^GNOME Shell \([0-9][0-9.]*\).*/\1/p')
[ "${shell_version%%.*}" -ge 45 ] 2>/dev/null && bundle=gnome45 || bundle=gnome43
zip="${TARVIK_BINARY_DIR:?}/extension/$uuid.$bundle.shell-extension.zip"
[ -f "$zip" ] || fail "no extension bundle $zip (build the target tarvik-extension)"
echo "GNOME Shell $shell_version, bundle $bundle"

# A user of its own: home, runtime directory, session bus, and a permissive system bus (the shell does
# not start without one: its login-manager client needs it).
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
cat >"$tmp/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
start_bus() {  # name dbus-daemon-args...
  local name=$1
  shift
  marked dbus-daemon "$@" --nofork --nopidfile --print-address=1 >"$tmp/$name.addr" 2>"$tmp/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/$name.addr" ] && return 0; sleep 0.05; done
  fail "the private $name bus did not start: $(cat "$tmp/$name.log")"
}
start_bus system --config-file="$tmp/system.conf"
start_bus session --session --address="unix:path=$XDG_RUNTIME_DIR/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/system_bus"

has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -qF '(true,)'
}
bridge_call() {  # method args...: the bridge's reply as gdbus prints it
  gdbus call --session --dest cn.pellmoor.Tarvik --object-path /cn/pellmoor/Tarvik \
    --method "cn.pellmoor.Tarvik.$1" "${@:2}"
}

# --- The extension, installed and enabled as the README tells a user. ---
marked gnome-extensions install --force "$zip" || fail "gnome-extensions install $zip"
[ -f "$XDG_DATA_HOME/gnome-shell/extensions/$uuid/bridge.js" ] || fail "the bundle did not install bridge.js"
marked gsettings set org.gnome.shell enabled-extensions "['$uuid']" || fail "gsettings could not enable the extension"

# Xwayland puts its socket there and refuses a directory that is not world-writable and sticky.
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix

t0=$(now_ms)
marked env LIBGL_ALWAYS_SOFTWARE=1 gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$tmp/shell.log" 2>&1 &
shell_pid=$!
pids+=("$shell_pid")
for _ in $(seq 300); do has_owner org.gnome.Shell && break; kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
if ! has_owner org.gnome.Shell; then
  tail -n 30 "$tmp/shell.log" >&2
  skip "GNOME Shell $shell_version did not start here (log above)"
fi
for _ in $(seq 200); do has_owner cn.pellmoor.Tarvik && break; sleep 0.05; done
has_owner cn.pellmoor.Tarvik || shell_fail "the shell runs but the bridge took no bus name within 10 s"
echo "bridge on the bus $(($(now_ms) - t0)) ms after the shell's start"

# The interface exactly as the agent calls it: four methods with these signatures and nothing else.
gdbus introspect --session --dest cn.pellmoor.Tarvik --object-path /cn/pellmoor/Tarvik --xml >"$tmp/introspect.xml" ||
  fail "the bridge object cannot be introspected"
want_methods='ActivateApp(s)b ActivateWindow(t)b ListApps()s ListWindows()s'
got_methods=$(python3 - "$tmp/introspect.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
iface = next(i for i in ET.parse(sys.argv[1]).getroot() if i.get("name") == "cn.pellmoor.Tarvik")
sig = lambda m, d: "".join(a.get("type") for a in m.findall("arg") if a.get("direction", "in") == d)
print(" ".join(sorted(f'{m.get("name")}({sig(m, "in")}){sig(m, "out")}' for m in iface.findall("method"))))
EOF
) || fail "the bridge does not export cn.pellmoor.Tarvik: $(cat "$tmp/introspect.xml")"
[ "$got_methods" = "$want_methods" ] || fail "bridge methods: got '$got_methods', want '$want_methods'"

# --- The agent and an enrolled client. ---
mkdir -p -m 700 "$cfg" "$cfg/clients"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pixel_8 -days 2 \
  -keyout "$tmp/phone.key" -out "$cfg/clients/pixel_8.pem" 2>/dev/null || fail "openssl could not make a client certificate"
ctl=(--cert "$cfg/clients/pixel_8.pem" --key "$tmp/phone.key")
start_agent -mihomo-config=
grep -qF "已接上桌面会话总线" "$tmp/agent.log" || fail "the agent did not connect to the session bus"

# wait_desktop JQ WHAT: polls GET /api/ctl/desktop for up to 20 s until the filter holds.
wait_desktop() {
  for _ in $(seq 200); do
    code=$(call GET /api/ctl/desktop "${ctl[@]}")
    [ "$code" = 200 ] && jq -e "$1" "$tmp/body" >/dev/null && return 0
    sleep 0.1
  done
  fail "$2 within 20 s: $code $(cat "$tmp/body")"
}
activate() {  # body
  code=$(call POST /api/ctl/activate "${ctl[@]}" --data-binary "$1")
}

# The xterm is launched by the shell on the agent's request, as the phone would start an app; the GTK
# window is opened directly, as a Wayland client.
activate '{"appId":"debian-xterm.desktop"}'
expect 200 '{"ok":true}' "activating the xterm app"
grep -qF "[控制] pixel_8 激活 应用 debian-xterm.desktop — 成功" "$tmp/agent.log" || fail "no log line for the app activation"
marked env GDK_BACKEND=wayland WAYLAND_DISPLAY=wayland-0 gtk3-demo >"$tmp/gtk.log" 2>&1 &
pids+=($!)

xterm_sel='.appId == "debian-xterm.desktop"'
gtk_sel='.appId == "gtk3-demo.desktop"'
wait_desktop ".bridge == true and ([.windows[] | select($xterm_sel)] | length) == 1
  and ([.windows[] | select($gtk_sel)] | length) == 1" "both windows in the list"
cp "$tmp/body" "$tmp/desktop.json"
echo "desktop: $(jq -c . "$tmp/desktop.json")"
# Every window is complete and well-formed: a positive integer id below 2^53 (what a JSON number keeps
# exactly), an app, a workspace.
jq -e '.windows | length == 2 and all(.[];
  (.id | type == "number" and . > 0 and . == floor and . < 9007199254740992)
  and (.title | type == "string") and .appName != "" and .minimized == false and .workspace == 0)' \
  "$tmp/desktop.json" >/dev/null || fail "window records: $(jq -c .windows "$tmp/desktop.json")"
xterm_id=$(jq -r ".windows[] | select($xterm_sel) | .id" "$tmp/desktop.json")
gtk_id=$(jq -r ".windows[] | select($gtk_sel) | .id" "$tmp/desktop.json")
# Apps: both running with one window each, the installed xterm entry with its themed icon, and every
# record carrying all six keys.
jq -e '.apps | (map(select(.id == "debian-xterm.desktop" and .name == "XTerm" and .icon == "mini.xterm"
    and .running and .windows == 1)) | length == 1)
  and (map(select(.id == "gtk3-demo.desktop" and .running and .windows == 1)) | length == 1)
  and (map(select(.id == "debian-uxterm.desktop" and (.running | not) and .windows == 0)) | length == 1)
  and all(.[]; keys == ["favorite", "icon", "id", "name", "running", "windows"])' \
  "$tmp/desktop.json" >/dev/null || fail "app records: $(jq -c .apps "$tmp/desktop.json")"

# The shell opens its overview at start; an activation made while the overview closes loses the focus to
# the most recent window again. Close it first, as a user would, and wait until it is gone.
gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
  --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null ||
  fail "could not close the overview"
for _ in $(seq 100); do
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive | grep -qF '<false>' && break
  sleep 0.1
done
sleep 0.5

# The focus goes to the window asked for, and back: once to each proves it was not the window's own doing.
for target in "$xterm_id" "$gtk_id" "$xterm_id"; do
  activate "{\"windowId\":$target}"
  expect 200 '{"ok":true}' "activating window $target"
  wait_desktop "[.windows[] | select(.focused)] | length == 1 and .[0].id == $target" "the focus on window $target"
  grep -qF "[控制] pixel_8 激活 窗口 $target — 成功" "$tmp/agent.log" || fail "no log line for window $target"
done

# Refusals: a window id that no window has, and a desktop id the shell does not know.
unknown=$((xterm_id > gtk_id ? xterm_id + 1000 : gtk_id + 1000))
activate "{\"windowId\":$unknown}"
expect 502 "desktop: 激活窗口 $unknown 失败（窗口可能已经关掉了）" "activating an unknown window"
grep -qF "[控制] pixel_8 激活 窗口 $unknown — 失败: desktop: 激活窗口 $unknown 失败（窗口可能已经关掉了）" "$tmp/agent.log" ||
  fail "no log line for the unknown window"
activate '{"appId":"no-such-app.desktop"}'
expect 502 'desktop: 激活应用 "no-such-app.desktop" 失败（.desktop 不存在？）' "activating an unknown app"
[ "$(bridge_call ActivateWindow "$unknown")" = "(false,)" ] || fail "ActivateWindow of an unknown id is not (false,)"

# --- Disabled, the bridge leaves the bus and the shell's object tree; enabled again, it is back. ---
shell_owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetNameOwner org.gnome.Shell | sed -n "s/^('\(.*\)',)$/\1/p")
marked gnome-extensions disable "$uuid" || fail "gnome-extensions disable"
wait_desktop '. == {"windows": null, "apps": null, "bridge": false}' "bridge false after disabling"
activate "{\"windowId\":$xterm_id}"
expect 502 "$bridge_missing" "activating with the extension disabled"
gdbus introspect --session --dest "$shell_owner" --object-path /cn/pellmoor/Tarvik --xml >"$tmp/introspect.xml" 2>&1 || true
! grep -qF 'interface name="cn.pellmoor.Tarvik"' "$tmp/introspect.xml" || fail "the disabled extension left its object exported"

marked gnome-extensions enable "$uuid" || fail "gnome-extensions enable"
wait_desktop ".bridge == true and ([.windows[].id] | sort) == ([$xterm_id, $gtk_id] | sort)" "the bridge back after enabling"

shell_rss=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$shell_pid/status")
session_rss=$(for p in $(marked_pids); do awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null; done |
  awk '{s += $1} END {print int(s / 1024)}')
echo "GNOME Shell $shell_version RSS: shell ${shell_rss} MiB, whole session ${session_rss} MiB"
echo "PASS gnome-shell (GNOME Shell $shell_version, bundle $bundle)"
