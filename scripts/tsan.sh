#!/usr/bin/env bash
# Builds the suites labelled tsan under ThreadSanitizer (tree build/tsan) and runs them:
# the tests that drive coroutines across a pool of threads (runtime primitives, Noise,
# Yamux, swarms, the WebSocket client handler, the app's back-pressure stress test and the
# network node). tests/CMakeLists.txt says which executables carry the label.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/tsan"
# ccache hits across clones of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="${VORN_JOBS:-$(nproc)}"

# -Og -g1: line tables are all a race report needs, and the build is much lighter.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-Og -g1" \
  -DVORN_SANITIZE=thread >/dev/null
# Only the labelled executables and the libraries they link.
cmake --build "$build" -j"$jobs" --target vorn_tsan_tests

# halt_on_error: a race fails its test instead of scrolling past.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 -L '^tsan$' --no-tests=error
