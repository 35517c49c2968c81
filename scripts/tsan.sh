#!/usr/bin/env bash
# Builds the test suites under ThreadSanitizer (tree build/tsan) and runs the tests that
# drive coroutines across a pool of threads: runtime primitives, Noise, Yamux, swarms, the
# WebSocket client handler, the app's back-pressure stress test and the node loop.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/tsan"
# ccache hits across clones of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs="${VORN_JOBS:-$(nproc)}"

# -g1: line tables are all a race report needs, and the build is much lighter.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DVORN_SANITIZE=thread >/dev/null
# Every suite that may hold a matching test: ctest only sees tests of built executables.
cmake --build "$build" -j"$jobs" --target vorn_p2p_tests vorn_core_tests vorn_app_tests vorn_integration_tests

# halt_on_error: a race fails its test instead of scrolling past.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
# Swarm tests on the one-thread harness (KadSwarm) give TSan nothing to see and are left out.
pattern='^(Channel|RwLock|Notify|Waker|Delay|Interval|Task|RuntimeLanes|NoisePipeline|NoiseStream|Swarm|GossipsubSwarm'
pattern+='|IdentifySwarm|RequestResponseSwarm|SwarmDnsTest|WsClient|AppBackpressure|NetworkNode|NodeLoop)\.|Yamux'
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 -R "$pattern"
