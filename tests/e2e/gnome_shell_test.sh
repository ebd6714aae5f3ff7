#!/usr/bin/env bash
# The GNOME Shell extension in a real GNOME Shell, driven through the real agent. A headless shell (with
# Xwayland) runs on private session and system buses with the extension installed by gnome-extensions into
# a temporary home. The agent starts an xterm through the bridge (ActivateApp); the test opens a Wayland
# GTK window and, as one X client, a popup, a window that skips the task bar and a minimized one. An
# enrolled client then sees exactly the three listable windows and the apps (running state, window counts,
# the favourite, icons), moves the focus between the windows (restoring the minimized one), meets the
# refusals for an unknown window and application, and sees the bridge go away when the extension is
# disabled and come back when it is enabled again, without a shell restart. The GNOME 45+ bundle, which
# cannot run in this shell, is loaded as ES modules with stand-ins for the shell's modules and turned on and
# off.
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
# Everything the session starts (the buses, the shell, Xwayland, services the bus activates, apps the shell
# launches) carries this marker in its environment, and only that: the test stops each of them by its id at
# the end, also those that were handed over to PID 1. Started as `env "$marker" CMD &`, so that $! is the
# process itself.
marker="TARVIK_SHELL_TEST=$tmp"
# The marked processes other than this script's own children (lib.sh's cleanup stops those). Shell
# builtins only: a process per /proc entry would cycle through the process ids fast enough for one of this
# script's ids to be reused before the cleanup.
session_rest() {
  local p v mine=" ${pids[*]} $$ "
  for p in /proc/[0-9]*; do
    [[ $mine == *" ${p#/proc/} "* ]] && continue
    while IFS= read -r -d '' v; do
      [ "$v" = "$marker" ] && { echo "${p#/proc/}"; break; }
    done 2>/dev/null <"$p/environ"
  done
  return 0
}
# Stops the shell first (it crashes when its bus vanishes first), then the rest of the session; the buses
# and the agent go last, in lib.sh's cleanup.
stop_session() {
  local s left=""
  if [ -n "${shell_pid:-}" ] && child_state "$shell_pid" >/dev/null; then
    kill "$shell_pid" 2>/dev/null || true
    for _ in $(seq 50); do s=$(child_state "$shell_pid") && [ "$s" != Z ] || break; sleep 0.1; done
    s=$(child_state "$shell_pid") && [ "$s" != Z ] && kill -9 "$shell_pid" 2>/dev/null
  fi
  for _ in $(seq 30); do
    left=$(session_rest)
    [ -z "$left" ] && break
    kill $left 2>/dev/null || true
    sleep 0.1
  done
  [ -z "$left" ] || kill -9 $left 2>/dev/null || true
  return 0
}
trap 'stop_session; cleanup' EXIT
shell_fail() {
  echo "--- shell log:" >&2
  tail -n 30 "$tmp/shell.log" >&2 || true
  fail "$@"
}

command -v gnome-shell >/dev/null || skip "gnome-shell is not installed (tools/setup.sh installs it)"
for tool in Xwayland gnome-extensions gsettings gdbus gjs dbus-daemon xterm gtk3-demo jq python3; do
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
  env "$marker" dbus-daemon "$@" --nofork --nopidfile --print-address=1 >"$tmp/$name.addr" 2>"$tmp/$name.log" &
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

# --- The GNOME 45+ bundle, as far as it can run here. ---
# Its entry point imports the shell's own modules, which GNOME Shell 43 does not have as ES modules: with
# stand-ins for them (and for the two GI libraries that enable() does not touch) the bundle must link as
# ES modules under GJS, construct from its metadata, and own and release the bridge's name on enable()
# and disable(), twice. Everything past enable() is bridge.js, the same file the 43–44 bundle runs below.
esm="$tmp/gnome45"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$TARVIK_BINARY_DIR/extension/$uuid.gnome45.shell-extension.zip" "$esm" || fail "cannot unpack the gnome45 bundle"
mkdir "$esm/standin"
sed -i -e "s|'resource:///org/gnome/shell/extensions/extension.js'|'./standin/extension.js'|" \
  -e "s|'resource:///org/gnome/shell/ui/\([a-zA-Z]*\).js'|'./standin/\1.js'|" \
  -e "s#'gi://\(Meta\|Shell\)'#'./standin/\1.js'#" "$esm/extension.js"
! grep -E "from '(resource|gi://[^G])" "$esm/extension.js" || fail "the gnome45 entry point imports modules the test does not stand in for"
echo 'export class Extension { constructor(metadata) { this.metadata = metadata; } }' >"$esm/standin/extension.js"
echo 'export default {};' | tee "$esm/standin/Meta.js" >"$esm/standin/Shell.js"
echo 'export const overview = {};' >"$esm/standin/main.js"
echo 'export function getAppFavorites() {}' >"$esm/standin/appFavorites.js"
cat >"$esm/load.js" <<'EOF'
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';

const dir = ARGV[0];
const {default: TarvikExtension} = await import(`file://${dir}/extension.js`);
const [, bytes] = GLib.file_get_contents(`${dir}/metadata.json`);
globalThis.global = {};
const extension = new TarvikExtension(JSON.parse(new TextDecoder().decode(bytes)));
const owned = () => Gio.DBus.session.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus', 'NameHasOwner', new GLib.Variant('(s)', ['cn.pellmoor.Tarvik']), null,
    Gio.DBusCallFlags.NONE, 3000, null).deepUnpack()[0];
// Owning and releasing go out asynchronously: let the main context send them.
const settle = () => {
    for (let i = 0; i < 50; i++) {
        GLib.MainContext.default().iteration(false);
        GLib.usleep(10000);
    }
};
for (const round of [1, 2]) {
    extension.enable();
    settle();
    print(`round ${round}: enabled, name owned: ${owned()}`);
    extension.disable();
    settle();
    print(`round ${round}: disabled, name owned: ${owned()}`);
}
EOF
gjs -m "$esm/load.js" "$esm" >"$esm/load.log" 2>&1 || fail "the gnome45 bundle does not load: $(cat "$esm/load.log")"
want=$(printf 'round %s: enabled, name owned: true\nround %s: disabled, name owned: false\n' 1 1 2 2)
[ "$(cat "$esm/load.log")" = "$want" ] || fail "the gnome45 bundle on enable and disable: $(cat "$esm/load.log")"

# --- The extension, installed and enabled as the README tells a user. ---
gnome-extensions install --force "$zip" || fail "gnome-extensions install $zip"
[ -f "$XDG_DATA_HOME/gnome-shell/extensions/$uuid/bridge.js" ] || fail "the bundle did not install bridge.js"
gsettings set org.gnome.shell enabled-extensions "['$uuid']" || fail "gsettings could not enable the extension"
gsettings set org.gnome.shell favorite-apps "['debian-uxterm.desktop']" || fail "gsettings could not set the favourites"

# Xwayland puts its socket there and refuses a directory that is not world-writable and sticky.
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix || true
[ "$(stat -c %a /tmp/.X11-unix 2>/dev/null)" = 1777 ] || chmod 1777 /tmp/.X11-unix 2>/dev/null ||
  skip "Xwayland needs /tmp/.X11-unix with mode 1777, and it cannot be made so"

t0=$(now_ms)
env "$marker" LIBGL_ALWAYS_SOFTWARE=1 gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$tmp/shell.log" 2>&1 &
shell_pid=$!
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
enroll_by_hand
start_agent -mihomo-config=
grep -qF "已接上桌面会话总线" "$tmp/agent.log" || fail "the agent did not connect to the session bus"

# wait_desktop JQ WHAT: polls GET /api/ctl/desktop for up to 20 s until the filter holds.
wait_desktop() {
  for _ in $(seq 200); do
    code=$(call GET /api/ctl/desktop "${ctl[@]}")
    [ "$code" = 200 ] && jq -e "$1" "$tmp/body" >/dev/null && return 0
    sleep 0.1
  done
  [ -s "$tmp/probe.log" ] && { echo "--- X client log:" >&2; cat "$tmp/probe.log" >&2; }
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
[ -S "$XDG_RUNTIME_DIR/wayland-0" ] || shell_fail "the shell made no Wayland socket wayland-0"
env "$marker" GDK_BACKEND=wayland WAYLAND_DISPLAY=wayland-0 gtk3-demo >"$tmp/gtk.log" 2>&1 &
pids+=($!)

xterm_sel='.appId == "debian-xterm.desktop"'
gtk_sel='.appId == "gtk3-demo.desktop"'
wait_desktop ".bridge == true and ([.windows[] | select($xterm_sel)] | length) == 1
  and ([.windows[] | select($gtk_sel)] | length) == 1" "both windows in the list"
# Three more X windows from one client: a popup (override-redirect), one that asks to be left out of task
# bars, and one mapped minimized. Only the last may be listed; the X server handles the three in order, so
# once it is listed the others are known to the shell too.
# The display and its key are on Xwayland's command line ("Xwayland :0 … -auth FILE …").
xcmd=$(for p in $(session_rest); do
  [ "$(cat "/proc/$p/comm" 2>/dev/null)" = Xwayland ] && tr '\0' ' ' <"/proc/$p/cmdline"
done) || true
xdisplay=$(echo "$xcmd" | grep -o ' :[0-9]* ' | tr -d ' ') || true
xauth=$(echo "$xcmd" | sed -n 's/.* -auth \([^ ]*\) .*/\1/p')
[ -n "$xdisplay" ] && [ -n "$xauth" ] || shell_fail "no Xwayland display: '$xcmd'"
env "$marker" GDK_BACKEND=x11 DISPLAY="$xdisplay" XAUTHORITY="$xauth" gjs -c "
  imports.gi.versions.Gtk = '3.0';
  const {Gtk} = imports.gi;
  Gtk.init(null);
  const popup = new Gtk.Window({type: Gtk.WindowType.POPUP, title: 'tarvik-popup'});
  popup.set_default_size(60, 40);
  popup.show();
  const skipped = new Gtk.Window({title: 'tarvik-skipped'});
  skipped.set_skip_taskbar_hint(true);
  skipped.show();
  const minimized = new Gtk.Window({title: 'tarvik-minimized'});
  minimized.iconify();
  minimized.show();
  Gtk.main();" >"$tmp/probe.log" 2>&1 &
pids+=($!)
# (The window may be listed a moment before the shell has minimized it.)
wait_desktop '[.windows[] | select(.title == "tarvik-minimized")] | length == 1 and .[0].minimized and (.[0].focused | not)' \
  "the minimized window in the list, minimized"
cp "$tmp/body" "$tmp/desktop.json"
echo "desktop: $(jq -c . "$tmp/desktop.json")"
jq -e 'any(.windows[]; .title == "tarvik-popup" or .title == "tarvik-skipped") | not' "$tmp/desktop.json" >/dev/null ||
  fail "an override-redirect or skip-taskbar window is listed: $(jq -c '[.windows[].title]' "$tmp/desktop.json")"
min_id=$(jq -r '.windows[] | select(.title == "tarvik-minimized") | .id' "$tmp/desktop.json")

# Every window is complete and well-formed: a positive integer id below 2^53 (what a JSON number keeps
# exactly), an app, a workspace.
jq -e '.windows | length == 3 and all(.[];
  (.id | type == "number" and . > 0 and . == floor and . < 9007199254740992)
  and (.title | type == "string") and .appId != "" and .appName != "" and .workspace == 0)' \
  "$tmp/desktop.json" >/dev/null || fail "window records: $(jq -c .windows "$tmp/desktop.json")"
xterm_id=$(jq -r ".windows[] | select($xterm_sel) | .id" "$tmp/desktop.json")
gtk_id=$(jq -r ".windows[] | select($gtk_sel) | .id" "$tmp/desktop.json")
# Apps: both running with one window each (gtk3-demo is hidden from menus, so only as a running app), the
# xterm entry with its themed icon, the one favourite, and every record carrying all six keys.
jq -e '.apps | (map(select(.id == "debian-xterm.desktop" and .name == "XTerm" and .icon == "mini.xterm"
    and .running and .windows == 1)) | length == 1)
  and (map(select(.id == "gtk3-demo.desktop" and .running and .windows == 1)) | length == 1)
  and (map(select(.id == "debian-uxterm.desktop" and (.running | not) and .windows == 0)) | length == 1)
  and ([.[] | select(.favorite) | .id] == ["debian-uxterm.desktop"])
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
sleep 0.5  # the property turns false as the closing starts; the animation takes a moment more

# The focus goes to the window asked for, and back: once to each proves it was not the window's own doing.
# The minimized window comes back first.
for target in "$min_id" "$xterm_id" "$gtk_id" "$xterm_id"; do
  activate "{\"windowId\":$target}"
  expect 200 '{"ok":true}' "activating window $target"
  wait_desktop "[.windows[] | select(.focused)] | length == 1 and .[0].id == $target and (.[0].minimized | not)" \
    "the focus on window $target"
  grep -qF "[控制] pixel_8 激活 窗口 $target — 成功" "$tmp/agent.log" || fail "no log line for window $target"
done

# Refusals: a window id that no window has, and a desktop id the shell does not know.
unknown=$(jq '[.windows[].id] | max + 1000' "$tmp/desktop.json")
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
gnome-extensions disable "$uuid" || fail "gnome-extensions disable"
wait_desktop '. == {"windows": null, "apps": null, "bridge": false}' "bridge false after disabling"
activate "{\"windowId\":$xterm_id}"
expect 502 "$bridge_missing" "activating with the extension disabled"
gdbus introspect --session --dest "$shell_owner" --object-path /cn/pellmoor/Tarvik --xml >"$tmp/introspect.xml" 2>&1 || true
! grep -qF 'interface name="cn.pellmoor.Tarvik"' "$tmp/introspect.xml" || fail "the disabled extension left its object exported"

gnome-extensions enable "$uuid" || fail "gnome-extensions enable"
wait_desktop ".bridge == true and ([.windows[].id] | sort) == ([$xterm_id, $gtk_id, $min_id] | sort)" \
  "the bridge back after enabling"

[ "$(cat "/proc/$shell_pid/comm")" = gnome-shell ] || fail "process $shell_pid is not the shell"
shell_rss=$(awk '/^VmRSS:/ {r = int($2 / 1024)} /^VmHWM:/ {h = int($2 / 1024)} END {print r " MiB (peak " h " MiB)"}' \
  "/proc/$shell_pid/status")
session_rss=$(for p in $(session_rest) "${pids[@]}"; do
  [ "$p" = "$agent_pid" ] || awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null
done | awk '{s += $1} END {print int(s / 1024)}')
echo "GNOME Shell $shell_version RSS: shell ${shell_rss}; the whole session with its buses, services and the" \
  "test's windows ${session_rss} MiB"
echo "PASS gnome-shell (GNOME Shell $shell_version, bundle $bundle)"
