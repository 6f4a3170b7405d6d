#!/bin/bash
# Runs every libFuzzer target in a build directory for a few seconds each,
# starting from its committed seed corpus. The fuzzers are built by the asan
# preset: cmake --build build/asan --target fuzzers
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/asan}
SECONDS_EACH=${2:-20}
shopt -s nullglob
for bin in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus_src="fuzz/${name#fuzz_}/corpus"
  work=$(mktemp -d)
  [ -d "$corpus_src" ] && cp -r "$corpus_src"/. "$work"/
  dict="fuzz/${name#fuzz_}/${name#fuzz_}.dict"
  args=(-max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=0)
  [ -f "$dict" ] && args+=(-dict="$dict")
  echo "--- $name"
  "$bin" "${args[@]}" "$work" 2>&1 | tail -3
  rm -rf "$work"
done
