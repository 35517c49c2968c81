#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF
exec "$root/build/release/app/vorn"
