#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded number of runs
# on its seed corpus: scripts/fuzz.sh [runs per target]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-1000000}"
build="$root/build/fuzz"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O1 -g1" -DVORN_FUZZ=ON -DVORN_BUILD_APP=OFF -DVORN_BUILD_TESTS=OFF \
  -DVORN_SANITIZE=address,undefined
shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets built"
  exit 0
fi
passed=0
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  seeds="$root/tests/fuzz/corpus/${name#fuzz_}"
  work="$build/corpus/${name#fuzz_}"
  mkdir -p "$work"
  echo "fuzz: $name, $runs runs"
  args=(-runs="$runs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=0)
  if [[ -d "$seeds" ]]; then
    "$t" "${args[@]}" "$work" "$seeds" > "$build/$name.log" 2>&1 || { tail -50 "$build/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  else
    "$t" "${args[@]}" "$work" > "$build/$name.log" 2>&1 || { tail -50 "$build/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  fi
  passed=$((passed + 1))
done
echo "fuzz: ${passed} passed, 0 failed"
