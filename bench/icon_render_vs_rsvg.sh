#!/usr/bin/env bash
# First renders of every scalable Adwaita icon (the SVGs under Adwaita/scalable; its "apps" context holds a
# single icon on Debian 12) at 128 px through the agent's icon cache and render helper, next to
# rsvg-convert (librsvg2-bin) on the same files, one at a time and two at a time. The agent's figure
# includes starting its helper; rsvg-convert starts once per file, as a tool called per icon would.
# Figures only. Usage: bench/icon_render_vs_rsvg.sh [build-dir] [size]
set -eu
BUILD="${1:-build}"
SIZE="${2:-128}"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert missing (tools/setup.sh installs librsvg2-bin)" >&2; exit 1; }
mapfile -t files < <(find /usr/share/icons/Adwaita/scalable -name '*.svg' | sort)
n=${#files[@]}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf '%s\n' "${files[@]}" >"$WORK/list"

ms() { echo $(($(date +%s%N) / 1000000)); }
for jobs in 1 2; do
  ours=$("$BUILD/bench/icon_render_bench" "$BUILD/tarvik-render" "$SIZE" "$jobs" "${files[@]}" 2>"$WORK/errors")
  t0=$(ms)
  xargs -P "$jobs" -I{} rsvg-convert -w "$SIZE" -h "$SIZE" -a {} <"$WORK/list" >/dev/null
  took=$(($(ms) - t0))
  rate=$(awk -v n="$n" -v ms="$took" 'BEGIN { printf "%.1f", n * 1000 / ms }')
  ourRate=$(echo "$ours" | sed -n 's/.* s: \([0-9.]*\) icons\/s.*/\1/p')
  echo "$jobs at a time: agent: $ours"
  echo "$jobs at a time: rsvg-convert: $n icons in $took ms: $rate icons/s"
  echo "$jobs at a time: ratio agent / rsvg-convert: $(awk -v a="$ourRate" -v b="$rate" 'BEGIN { printf "%.1f", a / b }')x"
done
