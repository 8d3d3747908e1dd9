#!/bin/sh
# kelhost serve on BACnet/IP against a BACnet client the project did not write
# (@bacnet-js/client, as package-lock.json pins it; tools/run-tests.sh installs it). Skipped,
# with the reason, when a part is missing.
cd "$(dirname "$0")" || exit 1
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: no node (Debian: nodejs npm)" >&2
  exit 77
fi
if [ ! -f node_modules/@bacnet-js/client/package.json ]; then
  echo "SKIPPED: the npm packages are not installed: npm ci --prefix tests/bacnet" >&2
  exit 77
fi
exec node --test --test-concurrency=1
