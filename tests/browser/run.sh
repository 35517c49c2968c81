#!/usr/bin/env bash
# Runs the chat page's browser tests in headless Chromium; non-zero exit on any failure.
set -euo pipefail
cd "$(dirname "$0")"
[[ -d node_modules/playwright-core && -d node_modules/ws ]] || npm ci --no-audit --no-fund --loglevel=error
exec node --test --test-concurrency=3 tests/*.test.mjs
