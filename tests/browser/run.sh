#!/usr/bin/env bash
# Runs the chat page's browser tests in headless Chromium; non-zero exit on any failure.
# The real-server tests drive vorn_page_fixture from the ASan build unless VORN_PAGE_FIXTURE names another.
set -euo pipefail
cd "$(dirname "$0")"
root="$(cd ../.. && pwd)"
export VORN_PAGE_FIXTURE="${VORN_PAGE_FIXTURE:-$root/build/asan/tests/vorn_page_fixture}"
if [[ ! -x "$VORN_PAGE_FIXTURE" ]]; then
  echo "run.sh: no page fixture at $VORN_PAGE_FIXTURE: the real-server tests will fail (build vorn_page_fixture or set VORN_PAGE_FIXTURE)" >&2
fi
[[ -d node_modules/playwright-core && -d node_modules/ws ]] || npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=3 tests/*.test.mjs
