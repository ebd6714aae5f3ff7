#!/bin/sh
# Builds the fuzz entry points (src/*/*_fuzz.cc) with clang-16, libFuzzer, ASan and UBSan, then runs each for
# a bounded time on a copy of its seed corpus (src/<folder>/testdata/fuzz/<name>/) inside the build directory,
# so the tree is never written. Inputs that crash, break an invariant or hang are kept in
# <build>/fuzz-work/<name>/artifacts/. Exits non-zero when any target failed.
# Usage: tools/fuzz.sh [seconds-per-target] [build-dir] [name...]   (defaults: 60, build-fuzz, all)
#   e.g. tools/fuzz.sh 300 build-fuzz json
set -eu
cd "$(dirname "$0")/.."
SECS="${1:-60}"
BUILD="${2:-build-fuzz}"
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
ONLY="$*"

./tools/setup.sh clang
CC=clang-16 CXX=clang++-16 cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_FUZZ=ON \
  -DTARVIK_WERROR=ON -DTARVIK_BENCH=OFF -DTARVIK_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target fuzzers

fail=0
for src in src/*/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  short=${name%_fuzz}
  if [ -n "$ONLY" ] && ! echo " $ONLY " | grep -q " $short "; then continue; fi
  data="$(dirname "$src")/testdata/fuzz"
  work="$BUILD/fuzz-work/$short"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$data/$short" ]; then cp "$data/$short"/* "$work/corpus/"; fi
  # A dictionary of the format's tokens, when the folder has one.
  dict=""
  if [ -f "$data/$short.dict" ]; then dict="-dict=$data/$short.dict"; fi
  # -timeout: an input that runs this long counts as a hang and fails the run.
  # shellcheck disable=SC2086
  if "$BUILD/fuzz/$name" -max_total_time="$SECS" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" $dict "$work/corpus" >"$work/log" 2>&1; then
    result=ok
  else
    result=FAILED
    fail=1
    tail -n 60 "$work/log"
    ls -l "$work/artifacts"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  cov=$(grep -E '^#[0-9]+' "$work/log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  echo "fuzz $short: $result, ${runs:-?} runs, ${rate:-?}/s, ${cov:-no stats}"
done
exit $fail
