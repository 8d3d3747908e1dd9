#!/bin/sh
# The operators' page's tests in Debian's chromium (tools/run-tests.sh installs what they need:
# chromium from Debian, playwright-core and axe-core from npm, as package-lock.json pins them).
# Skipped, with the reason, when a part is missing.
cd "$(dirname "$0")" || exit 1
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: no node (Debian: nodejs npm)" >&2
  exit 77
fi
if [ ! -x "${CHROMIUM_PATH:-/usr/bin/chromium}" ]; then
  echo "SKIPPED: no chromium (Debian: chromium)" >&2
  exit 77
fi
if [ ! -f node_modules/playwright-core/package.json ] || [ ! -f node_modules/axe-core/axe.min.js ]; then
  echo "SKIPPED: the npm packages are not installed: npm ci --prefix tests/web" >&2
  exit 77
fi
exec node --test --test-concurrency=1
