#!/usr/bin/env bash
# Installs what is needed, builds the test tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test (C++ suites, js-libp2p interop, the chat page in
# headless Chromium), the concurrency tests under ThreadSanitizer, then gives each fuzz
# target a short run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check_includes.sh"

build="$root/build/asan"
# -Og -g1: line tables are all a sanitizer report needs; -Og and -g1 each take about a fifth
# off the compile time of a TU (p2p/swarm/connection.cpp: 25 s at -O1 -g, 20 s at -O1 -g1, 15 s at -Og -g1).
# The benchmarks are built so that they keep compiling; they are not tests and ctest never runs them.
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-Og -g1" \
  -DVORN_SANITIZE=address,undefined -DVORN_WERROR=ON -DVORN_BUILD_BENCH=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300

# The suites labelled tsan (coroutines on a pool of threads), under ThreadSanitizer.
"$root/scripts/tsan.sh"

# The chat page in headless Chromium.
"$root/tests/browser/run.sh"

"$root/scripts/fuzz.sh" "${VORN_FUZZ_RUNS:-20000}"
