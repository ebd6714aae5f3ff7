#!/bin/sh
# Packs the GNOME Shell extension (extension/) into the two bundles that `gnome-extensions install` takes:
#   OUT_DIR/tarvik@pellmoor.cn.gnome43.shell-extension.zip   GNOME Shell 43 and 44 (legacy modules)
#   OUT_DIR/tarvik@pellmoor.cn.gnome45.shell-extension.zip   GNOME Shell 45 and later (ES modules)
# Both carry the same bridge.js; the 45+ one gets an `export` line appended. Needs gnome-extensions
# (package gnome-shell; $GNOME_EXTENSIONS names another copy).
# Usage: tools/pack_extension.sh OUT_DIR
set -eu
src="$(cd "$(dirname "$0")/../extension" && pwd)"
out="${1:?usage: $0 OUT_DIR}"
uuid=tarvik@pellmoor.cn

mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$out/stage"
rm -rf "$stage"

pack() {  # build shell-versions-json
  dir="$stage/$1"
  mkdir -p "$dir"
  cp "$src/$1/extension.js" "$src/bridge.js" "$dir/"
  sed "s/@SHELL_VERSIONS@/$2/" "$src/metadata.json.in" >"$dir/metadata.json"
  if [ "$1" = gnome45 ]; then printf '\nexport {Bridge};\n' >>"$dir/bridge.js"; fi
  "${GNOME_EXTENSIONS:-gnome-extensions}" pack "$dir" --extra-source=bridge.js --force --out-dir="$dir"
  mv "$dir/$uuid.shell-extension.zip" "$out/$uuid.$1.shell-extension.zip"
}
pack gnome43 '["43", "44"]'
pack gnome45 '["45", "46", "47", "48", "49"]'
rm -rf "$stage"
